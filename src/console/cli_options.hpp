#pragma once

// The `cli` tool's choices as its command line, its configuration file and
// the defaults give them, layered in that order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/exit_status.hpp"
#include "pipeline/installation.hpp"
#include "util/temp_file.hpp"

namespace hotspot {

// The choices of one console build. A field without a value was set neither
// on the command line nor by the configuration file (yet).
struct CliSettings {
    std::optional<std::string> name;
    std::optional<std::string> timezone;
    // As given, in either case; none or empty: the time zone's country.
    std::optional<std::string> wifi_country;
    std::optional<std::string> language;
    std::optional<std::string> wifi_pwd;  // none: an open network
    std::optional<std::vector<std::string>> kalite;
    std::optional<std::string> aflatoun;  // "yes" or "no", as the other flags
    std::optional<std::vector<std::string>> wikifundi;
    std::optional<std::string> edupi;
    std::optional<std::string> nomad;
    std::optional<std::string> mathews;
    std::optional<std::string> africatik;
    std::optional<std::string> edupi_resources;
    std::optional<std::vector<std::string>> zim_install;
    std::optional<std::string> size;  // as given; read into size_bytes; none: the default
    bool size_typed = false;          // given on the command line, where a unit is required
    std::optional<std::string> favicon;
    std::optional<std::string> logo;
    std::optional<std::string> css;
    std::optional<std::string> build_dir;
    bool catalog = false;
    bool plan = false;  // plan the build instead of running it
    std::optional<AdminAccount> admin_account;
    std::optional<std::string> config;
    std::optional<std::string> filename;
    std::optional<std::string> shrink;
    std::string ram = "2G";
    std::optional<std::string> sdcard;
    bool root = false;
    bool verbose = false;  // the calls of outside programs, their output, traces

    // Computed once the choices are complete.
    std::uint64_t size_bytes = 0;
    std::uint64_t qemu_size = 0;
    std::uint64_t physical_size = 0;
    std::string human_size;
};

// Fills the unset fields of `settings` from a parsed configuration file.
// `zim_choices` are the package ids the catalogs offer. Throws
// std::runtime_error for list values outside their choices and
// nlohmann::json::exception for a value of the wrong type where a text is read.
void set_config(const nlohmann::json& config, CliSettings& settings,
                const std::vector<std::string>& zim_choices, TempFolders& temp_folders);

// Reads the command line `args` (the words after "cli") into `s`.
// `zim_choices` are the package ids the catalogs offer; without catalogs
// (none) the ids are neither listed nor checked, and the help still shows
// the option. Nothing when the tool goes on; else the status it ends with:
// ok once help is shown, invalid_input once the parser's message is, or what
// `on_usage_error`, when set, returns for a refused command line instead.
std::optional<ExitStatus> parse_cli_options(
    const std::string& program, const std::vector<std::string>& args, const std::string& default_tz,
    const std::optional<std::vector<std::string>>& zim_choices, CliSettings& s,
    const std::function<ExitStatus()>& on_usage_error);

// Reads and applies --config (`s.config`) over what the command line left
// unset; a status when the tool must end, its message printed.
std::optional<ExitStatus> apply_config_file(CliSettings& s,
                                            const std::vector<std::string>& zim_choices,
                                            TempFolders& temp_folders);

// Fills what neither the command line nor the configuration file set.
void fill_defaults(CliSettings& s, const std::string& default_tz);

}  // namespace hotspot
