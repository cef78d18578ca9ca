#include <windows.h>

#include "host/writer/etcher_native.hpp"

namespace hotspot::native {

// Windows has no fork(): the wipe dialog's child process shares nothing with
// us, so plain memory serves.
std::atomic<int>* allocate_shared_int() {
    return new std::atomic<int>(0);
}

void free_shared_int(std::atomic<int>* value) {
    delete value;
}

void send_console_interrupt(ProcessId pid) {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, static_cast<DWORD>(pid));
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid));
}

}  // namespace hotspot::native
