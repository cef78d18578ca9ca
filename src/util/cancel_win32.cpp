/*
 * Ends a process on Windows through a handle opened with just the right to terminate.
 */
#include <windows.h>

#include <system_error>

#include "util/cancel.hpp"

namespace hotspot {

void terminate_process(ProcessId pid) {
    HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (handle == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "OpenProcess");
    }
    // The process gets exit code 1 and no chance to clean up.
    const BOOL ok = TerminateProcess(handle, 1);
    // Read before CloseHandle(), which may overwrite the last error.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "TerminateProcess");
    }
}

}  // namespace hotspot
