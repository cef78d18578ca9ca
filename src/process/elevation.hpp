#pragma once

#include <optional>
#include <string>

#include "process/subprocess.hpp"
#include "util/logger.hpp"

namespace hotspot {

// Windows: what the shell says (false when it cannot say); elsewhere whether
// the real user id is root's.
bool is_admin();
// Tests: makes is_admin() answer `admin` (nullopt: ask the host again).
// Returns the answer it replaces.
std::optional<bool> set_admin(std::optional<bool> admin);

// Hands `command` to the Windows shell's "runas" verb, which prompts the user
// and runs it elevated on its own. Returns the shell's result code (above 32
// on success); a refused prompt (code 5) raises std::system_error with
// std::errc::permission_denied. `logger` is not used.
int run_as_win_admin(const Command& command, Logger* logger);

// `command` rewritten to run as root: "sudo" for console callers, "pkexec"
// for the window on Linux, and on macOS for the window an osascript
// administrator prompt running a script (written to a temporary ".sh" file
// that is kept) whose exit status is 11 when the command returned 1. The
// script's text goes to the logger's raw_std; `log_to` appends both of the
// command's streams to that file. Throws std::logic_error for any other host.
Command get_admin_command(const Command& command, bool from_gui, Logger* logger,
                          const std::optional<std::string>& log_to = std::nullopt);

}  // namespace hotspot
