#pragma once

// The playbook runner: the extra vars made from the user's choices, and the
// runs of the playbook bundle inside the guest.

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest/qemu.hpp"
#include "pipeline/build_options.hpp"
#include "util/logger.hpp"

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

// "file:///home/pi/catalog_{name}.yml".
std::string catalog_local_url(const std::string& catalog_name);

// The catalog list with each record's local address added, in order: name,
// description, url, local_url.
nlohmann::ordered_json catalog_records();

// The extra vars (keys in a fixed order) and the keys whose values are secret.
std::pair<ExtraVars, std::vector<std::string>> build_extra_vars(const BuildOptions& options);

// The extra vars with every secret value replaced by "****".
ExtraVars public_extra_vars(const ExtraVars& extra_vars,
                            const std::vector<std::string>& secret_keys);

// JSON with four-blank indentation and every non-ASCII character escaped.
std::string dump_extra_vars(const ExtraVars& extra_vars);

// A catalog as block-style YAML, non-ASCII characters as they are. Texts
// that would read back as something else (a number, a boolean, null) are
// quoted.
std::string catalog_to_yaml(const YAML::Node& catalog);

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

struct Branding {
    std::optional<std::filesystem::path> logo;
    std::optional<std::filesystem::path> favicon;
    std::optional<std::filesystem::path> css;
};

// Places the homepage, the branding files and the catalogs, records
// has_custom_branding in `extra_vars`, then runs "rename", "reconfigure".
// Throws std::runtime_error before any run when the catalogs cannot be had.
void run_phase_one(GuestShell& machine, Logger* logger, ExtraVars& extra_vars,
                   const std::vector<std::string>& secret_keys,
                   const std::filesystem::path& homepage, const Branding& branding = {});

// Runs "move-content", "seal".
void run_phase_two(GuestShell& machine, Logger* logger, const ExtraVars& extra_vars,
                   const std::vector<std::string>& secret_keys);

}  // namespace hotspot
