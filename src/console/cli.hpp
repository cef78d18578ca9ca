#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The `cli` tool: checks the user's choices and builds one image on this
// thread, or with --plan only shows what that build needs. `args` are the
// arguments after the word "cli". Returns the exit status: 0 image finished
// (or catalogs listed, plan shown, help shown, with or without catalogs),
// 1 invalid input or environment or no master image, 2 no catalog, 3 image
// or card too small, 4 the build failed or the card was not written,
// 130 interrupted.
int cli_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
