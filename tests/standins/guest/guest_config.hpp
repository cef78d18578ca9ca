#pragma once

// What a test asks of the stand-in guest (a JSON file named by
// QUARN_STANDIN_GUEST) and the event log it leaves for the test.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace standin {

struct GuestConfig {
    std::filesystem::path root;
    std::string password = "lanternfy";
    bool ssh_at_boot = true;
    int boot_delay_ms = 200;
    bool silent = false;
    bool die_mid_boot = false;
    int refuse_ssh = 0;
    std::string fail_command;
    int fail_status = 2;
    // sudo asks for the password (current images) instead of none.
    bool sudo_password = false;
    std::filesystem::path log;
};

// Reads the file named by QUARN_STANDIN_GUEST (defaults when unset). An
// empty root means "<image>.guest". Throws std::runtime_error on a bad file.
GuestConfig load_guest_config();

// Appends {"<key>": value} as one line to the configured log, if any. Safe
// from several processes: one append-mode write per line.
void log_event(const GuestConfig& config, const std::string& key, const nlohmann::json& value);

}  // namespace standin
