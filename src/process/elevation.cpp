#include "process/elevation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "process/win32_shell.hpp"
#include "util/platform.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace hotspot {
namespace {

bool real_user_is_root() {
#ifdef _WIN32
    return false;
#else
    return ::getuid() == 0;
#endif
}

bool is_shell_safe(char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// One argument as a POSIX shell reads it back unchanged.
std::string shell_quote(const std::string& arg) {
    if (arg.empty()) {
        return "''";
    }
    if (std::all_of(arg.begin(), arg.end(), is_shell_safe)) {
        return arg;
    }
    std::string out = "'";
    for (const char c : arg) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

// The elevated script is run by osascript through bash; the etcher tool's
// status 1 (a failed flash) is turned into 11 so it cannot be mistaken for
// the prompt's own failure.
std::string macos_script(const Command& command, const std::optional<std::string>& log_to) {
    std::string command_text;
    for (const auto& arg : command) {
        if (!command_text.empty()) {
            command_text += ' ';
        }
        command_text += shell_quote(arg);
    }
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

// A new file in the temporary folder, created exclusively so that nobody can
// have planted it before us; it is left in place for osascript to run.
std::string write_temporary_script(const std::string& text) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = folder / fmt::format("quarn-hotspot-{:016x}.sh", random());
        std::FILE* file = std::fopen(path.string().c_str(), "wx");
        if (file == nullptr) {
            if (errno == EEXIST) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot create " + path.string());
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (std::fclose(file) != 0 || !written) {
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot write " + path.string());
        }
        return path.string();
    }
    throw std::runtime_error("Cannot find a free name for a script in " + folder.string());
}

Command prefixed(const char* program, const Command& command) {
    Command out{program};
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

}  // namespace

bool is_admin() {
    if (platform() == "win32") {
        return win32::is_user_an_admin();
    }
    return real_user_is_root();
}

int run_as_win_admin(const Command& command, Logger* /*logger*/) {
    if (command.empty()) {
        throw std::invalid_argument("Cannot run an empty command as administrator");
    }
    // The shell splits this text again; embedded double quotes are not escaped.
    std::string parameters;
    for (std::size_t i = 1; i < command.size(); ++i) {
        parameters += fmt::format("\"{}\" ", command[i]);
    }
    const auto first = parameters.find_first_not_of(' ');
    const auto last = parameters.find_last_not_of(' ');
    parameters = first == std::string::npos ? "" : parameters.substr(first, last - first + 1);

    constexpr int show_normal = 1;
    constexpr int access_denied = 5;
    const int result = win32::shell_execute("runas", command[0], parameters, show_normal);
    if (result == access_denied) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "Administrator rights were refused for " + command[0]);
    }
    return result;
}

Command get_admin_command(const Command& command, bool from_gui, Logger* logger,
                          const std::optional<std::string>& log_to) {
    if (!from_gui) {
        return prefixed("sudo", command);
    }
    if (platform() == "darwin") {
        const std::string script = macos_script(command, log_to);
        if (logger != nullptr) {
            logger->raw_std(script);
        }
        const std::string path = write_temporary_script(script);
        return {
            "/usr/bin/osascript", "-e",
            fmt::format("do shell script \"/bin/bash {}\" with administrator privileges", path)};
    }
    if (platform() == "linux") {
        return prefixed("pkexec", command);
    }
    throw std::logic_error("No elevated command line for the " + platform() + " host");
}

}  // namespace hotspot
