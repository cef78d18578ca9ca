#pragma once

#include <functional>
#include <string>

namespace hotspot::win32 {

// The two Windows shell functions the elevation code needs, as replaceable
// functions so the Windows path can be driven and observed on any host.
struct ShellFunctions {
    // ShellExecuteW with no parent window and no working folder; returns its
    // result code (above 32 on success). Texts are UTF-8.
    std::function<int(const std::string& verb, const std::string& file,
                      const std::string& parameters, int show_command)>
        shell_execute;
    // IsUserAnAdmin, false when it cannot be asked.
    std::function<bool()> is_user_an_admin;
};

// The host's own functions: the real ones on Windows; elsewhere a stand-in
// that fails to execute anything and is never an administrator.
ShellFunctions native_shell_functions();

// Replaces the functions in use (tests), returning the previous ones.
ShellFunctions set_shell_functions(ShellFunctions functions);

int shell_execute(const std::string& verb, const std::string& file, const std::string& parameters,
                  int show_command);
bool is_user_an_admin();

}  // namespace hotspot::win32
