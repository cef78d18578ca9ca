/*
 * Turns the optional JSON file into a settings struct whose defaults stand for whatever the file
 * leaves out, and appends JSON records to the log that those settings name. Loading has to come
 * first, because logging takes its path from the loaded struct and does nothing while that path is
 * empty.
 */
#include "guest_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>

namespace standin {

GuestConfig load_guest_config() {
    GuestConfig config;
    const char* file = std::getenv("QUARN_STANDIN_GUEST");
    if (file == nullptr || *file == '\0') {
        return config;
    }
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error(std::string("cannot read ") + file);
    }
    const auto j = nlohmann::json::parse(in);
    // A misspelt key would otherwise leave a test running on defaults unnoticed, so a key read
    // below must also be listed here.
    static const std::set<std::string> known = {"root",          "password",     "ssh_at_boot",
                                                "boot_delay_ms", "silent",       "die_mid_boot",
                                                "refuse_ssh",    "fail_command", "fail_status",
                                                "log",           "sudo_password"};
    for (const auto& [key, value] : j.items()) {
        if (!known.contains(key)) {
            throw std::runtime_error("unknown key in " + std::string(file) + ": " + key);
        }
    }
    config.root = j.value("root", config.root.string());
    config.password = j.value("password", config.password);
    config.ssh_at_boot = j.value("ssh_at_boot", config.ssh_at_boot);
    config.boot_delay_ms = j.value("boot_delay_ms", config.boot_delay_ms);
    config.silent = j.value("silent", config.silent);
    config.die_mid_boot = j.value("die_mid_boot", config.die_mid_boot);
    config.refuse_ssh = j.value("refuse_ssh", config.refuse_ssh);
    config.fail_command = j.value("fail_command", config.fail_command);
    config.fail_status = j.value("fail_status", config.fail_status);
    config.sudo_password = j.value("sudo_password", config.sudo_password);
    config.log = j.value("log", std::string());
    return config;
}

void log_event(const GuestConfig& config, const std::string& key, const nlohmann::json& value) {
    if (config.log.empty()) {
        return;
    }
    // The line end is in the same buffer, so the record goes out in a single write. Key "console"
    // with value "ls" gives {"console":"ls"} and a newline.
    const auto line = nlohmann::json{{key, value}}.dump() + "\n";
    const int fd = ::open(config.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace standin
