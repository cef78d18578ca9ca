#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <system_error>

#include "process/win32_shell.hpp"

#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#pragma comment(lib, "ole32.lib")
#endif

namespace hotspot::win32 {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int length = static_cast<int>(text.size());
    const int size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Cannot convert to UTF-16: " + text);
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size);
    return wide;
}

// The shell may hand a verb to a shell extension, which needs COM on the
// calling thread; a thread that already chose another model keeps it.
class ComScope {
  public:
    ComScope()
        : initialised_(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (initialised_) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    bool initialised_;
};

int native_shell_execute(const std::string& verb, const std::string& file,
                         const std::string& parameters, int show_command) {
    const std::wstring wide_verb = widen(verb);
    const std::wstring wide_file = widen(file);
    const std::wstring wide_parameters = widen(parameters);
    ComScope com;
    HINSTANCE result = ShellExecuteW(nullptr, wide_verb.c_str(), wide_file.c_str(),
                                     wide_parameters.c_str(), nullptr, show_command);
    // Only a code in the shape of a handle, for old programs' sake; it fits an int.
    return static_cast<int>(reinterpret_cast<INT_PTR>(result));
}

// Looked up at run time: shell32 may drop this old export some day, and a
// missing answer must read as "not an administrator", not stop the program.
bool native_is_user_an_admin() {
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (shell32 == nullptr) {
        return false;
    }
    using IsUserAnAdminFunction = BOOL(WINAPI*)();
    const FARPROC address = GetProcAddress(shell32, "IsUserAnAdmin");
    const auto is_admin = reinterpret_cast<IsUserAnAdminFunction>(reinterpret_cast<void*>(address));
    const bool admin = is_admin != nullptr && is_admin() != FALSE;
    FreeLibrary(shell32);
    return admin;
}

}  // namespace

ShellFunctions native_shell_functions() {
    return {
        .shell_execute = native_shell_execute,
        .is_user_an_admin = native_is_user_an_admin,
    };
}

}  // namespace hotspot::win32
