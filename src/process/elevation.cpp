/*
 * Tells whether the process has administrator rights and turns a command into one that gets them.
 * On Windows the command goes straight to the shell, which starts it; for the other hosts only a
 * new command line is built, which the caller must run. Neither way asks is_admin() first, so
 * deciding whether to elevate is left to the caller. The one piece of shared state is the answer
 * that tests can put in place of the host's, guarded by a mutex.
 */
#include "process/elevation.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "process/win32_shell.hpp"
#include "util/platform.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace hotspot {
namespace {

std::mutex admin_mutex;
std::optional<bool> admin_override;  // set by tests

bool real_user_is_root() {
#ifdef _WIN32
    return false;
#else
    // The real user id, not the effective one: a set-user-ID program started by an ordinary user
    // does not count as root.
    return ::getuid() == 0;
#endif
}

// The elevated script is run by osascript through bash; the etcher tool's
// status 1 (a failed flash) is turned into 11 so it cannot be mistaken for
// the prompt's own failure.
std::string macos_script(const Command& command, const std::optional<std::string>& log_to) {
    const std::string command_text = shell_command(command);
    // Without a log file both redirections are empty text and the streams stay where the script's
    // own go.
    const std::string to_stdout = log_to ? "1>>" + *log_to : "";
    const std::string to_stderr = log_to ? "2>>" + *log_to : "";
    return fmt::format(
        "#!/bin/bash\n"
        "\n"
        "{} {} {}\n"
        "\n"
        "if [ $? -eq 1 ]; then\n"
        "    echo \"!!! echer returned 1\" {}\n"
        "    exit 11\n"
        "fi\n"
        "\n",
        command_text, to_stdout, to_stderr, to_stderr);
}

Command prefixed(const char* program, const Command& command) {
    Command out{program};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

}  // namespace

std::optional<bool> set_admin(std::optional<bool> admin) {
    const std::lock_guard lock(admin_mutex);
    // Handing back the old value lets a test restore it when it ends.
    return std::exchange(admin_override, admin);
}

bool is_admin() {
    {
        // The lock covers only the look at the override and is released before the host is asked.
        const std::lock_guard lock(admin_mutex);
        if (admin_override) {
            return *admin_override;
        }
    }
    if (platform() == Platform::on_win32) {
        return win32::is_user_an_admin();
    }
    return real_user_is_root();
}

int run_as_win_admin(const Command& command, Logger* /*logger*/) {
    if (command.empty()) {
        throw std::invalid_argument("Cannot run an empty command as administrator");
    }
    // The shell splits this text again; embedded double quotes are not escaped.
    std::vector<std::string> quoted;
    // The program is passed to the shell apart from its arguments, so quoting starts at the second
    // element: {"a.exe", "x y", "z"} gives the parameters "x y" "z".
    for (auto argument = command.begin() + 1; argument != command.end(); ++argument) {
        quoted.push_back(fmt::format("\"{}\"", *argument));
    }
    const std::string parameters = fmt::format("{}", fmt::join(quoted, " "));

    constexpr int show_normal = 1;
    constexpr int access_denied = 5;
    const int result = win32::shell_execute("runas", command[0], parameters, show_normal);
    // Only this code becomes an exception; other failures come back as a result of 32 or less,
    // which the caller must check.
    if (result == access_denied) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "Administrator rights were refused for " + command[0]);
    }
    return result;
}

Command get_admin_command(const Command& command, bool from_gui, Logger* logger,
                          const std::optional<std::string>& log_to) {
    // Decided before the platform is looked at, so a console caller gets sudo whatever the host.
    if (!from_gui) {
        return prefixed("sudo", command);
    }
    if (platform() == Platform::on_darwin) {
        const std::string script = macos_script(command, log_to);
        if (logger != nullptr) {
            logger->raw_std(script);
        }
        // Left in place for osascript to run.
        const std::string path = write_temp_file(script, ".sh").string();
        return {
            "/usr/bin/osascript", "-e",
            fmt::format("do shell script \"/bin/bash {}\" with administrator privileges", path)};
    }
    if (platform() == Platform::on_linux) {
        return prefixed("pkexec", command);
    }
    // A window on Windows ends up here too: its commands must go through run_as_win_admin instead.
    throw std::logic_error("No elevated command line for the " +
                           std::string(platform_name(platform())) + " host");
}

}  // namespace hotspot
