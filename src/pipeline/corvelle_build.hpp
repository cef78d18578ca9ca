#pragma once

// What a build hands the playbook bundle: the extra vars made from the
// user's choices, the catalogs, the homepage and branding; and the two
// phases of the build that run the bundle.

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest/corvelle.hpp"
#include "guest/qemu.hpp"
#include "pipeline/build_options.hpp"
#include "util/logger.hpp"

namespace hotspot {

// "file:///var/lib/ansible/catalog_{name}.yml".
std::string catalog_local_url(const std::string& catalog_name);

// The catalog list with each record's local address added, in order: name,
// description, url, local_url.
nlohmann::ordered_json catalog_records();

// The extra vars (keys in a fixed order) and the keys whose values are secret.
std::pair<ExtraVars, std::vector<std::string>> build_extra_vars(const BuildOptions& options);

// A catalog as block-style YAML, non-ASCII characters as they are. Texts
// that would read back as something else (a number, a boolean, null) are
// quoted.
std::string catalog_to_yaml(const YAML::Node& catalog);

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
