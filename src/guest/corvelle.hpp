#pragma once

// The playbook runner: places the extra vars beside the bundle in the guest,
// then lists and runs the tasks of some tags.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "guest/qemu.hpp"
#include "util/logger.hpp"
#include "util/temp_file.hpp"

namespace hotspot {

using ExtraVars = nlohmann::ordered_json;

// Guest paths of the bundle and of what is placed beside it.
// NOLINTBEGIN(readability-identifier-naming): shared names of the guest layout.
inline constexpr const char* CORVELLE_PATH = "/var/lib/ansible/local";
inline constexpr const char* EXTRA_VARS_PATH = "/var/lib/ansible/local/extra_vars.json";
inline constexpr const char* PUBLIC_CONFIG_PATH = "/var/www/home/config.json";
inline constexpr const char* HOMEPAGE_PATH = "/tmp/home.html";
inline constexpr const char* BRANDING_PATH = "/tmp";
// NOLINTEND(readability-identifier-naming)

// For what the guest shows to anyone (the public configuration, the catalogs),
// whatever the umask.
inline constexpr std::filesystem::perms public_file_mode =
    private_file_mode | std::filesystem::perms::group_read | std::filesystem::perms::others_read;

// The extra vars with every secret value replaced by "****".
ExtraVars public_extra_vars(const ExtraVars& extra_vars,
                            const std::vector<std::string>& secret_keys);

// JSON with four-blank indentation and every non-ASCII character escaped.
std::string dump_extra_vars(const ExtraVars& extra_vars);

// The playbook command with `option` ("--list-tasks" or "-vvv") right after
// the program.
std::string playbook_command(const std::vector<std::string>& tags, const std::string& option);
// The guest commands that list the tasks (as the guest user) and run them.
std::string list_tasks_command(const std::vector<std::string>& tags);
std::string run_playbook_command(const std::vector<std::string>& tags);

// Places the extra vars and their public copy in the guest, lists the tasks
// of `tags` and runs them. A failing guest command raises QemuException.
void run(GuestShell& machine, Logger* logger, const std::vector<std::string>& tags,
         const ExtraVars& extra_vars, const std::vector<std::string>& secret_keys);

}  // namespace hotspot
