#include <system_error>

#include "process/win32_shell.hpp"

namespace hotspot::win32 {

// This host has no Windows shell: nothing can be executed through it and
// nobody is a Windows administrator.
ShellFunctions native_shell_functions() {
    return {
        .shell_execute = [](const std::string&, const std::string& file, const std::string&,
                            int) -> int {
            throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                                    "No Windows shell to start " + file);
        },
        .is_user_an_admin = [] { return false; },
    };
}

}  // namespace hotspot::win32
