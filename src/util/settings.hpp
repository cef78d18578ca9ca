#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hotspot {

// A settings file that cannot be used: unreadable, not JSON, unknown key.
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Read-only after start-up. Addresses and the two built-in passwords have
// defaults that a JSON settings file (QUARN_HOTSPOT_SETTINGS) may replace.
struct Settings {
    std::filesystem::path data_dir;
    std::filesystem::path ui_glade;
    std::filesystem::path vexpress_boot_kernel;
    std::filesystem::path vexpress_boot_dtb;
    std::filesystem::path hotspot_logo;
    std::string cache_folder_name;
    std::filesystem::path content_file;
    std::filesystem::path corvelle_path;
    std::vector<int> sdcard_sizes;  // whole decimal gigabytes
    std::vector<std::pair<std::string, std::string>> hotspot_languages;
    std::string data_partition_label;

    // Replaceable by the settings file.
    std::string catalog_url;
    // Where the content list is read from instead of content_file: a web
    // address or a path, such as a mirror's contents.json. Empty: content_file.
    std::string contents_url;
    std::string http_proxy_test_url;
    std::string https_proxy_test_url;
    std::string help_url;
    std::string etcher_url;
    std::string requirements_url;
    std::string package_mirror;
    // Raspberry Pi's published list of its images, from which the plain
    // image's address and checksums are read at run time.
    std::string os_list_url;
    std::string etcher_release_badge_url;
    std::string etcher_download_base_url;
    // The account builds log in to the guest with: made at a plain image's
    // first boot, kept by the master image, locked on every finished card.
    std::string guest_user;
    std::string guest_password;
    std::string default_admin_password;
    std::string default_wifi_password;
};

// Builds the settings for a data folder, applying a settings file when given.
// Throws SettingsError when the file cannot be used.
Settings make_settings(const std::filesystem::path& data_dir,
                       const std::optional<std::filesystem::path>& settings_file = std::nullopt);

// Every setting that is an address (of a list, a test of the connection, a
// page the window opens, a package server), key and value, in a settings
// file's order: what a settings file that moves a build elsewhere lists.
std::vector<std::pair<std::string, std::string>> address_settings(const Settings& s);

// The data folder: QUARN_HOTSPOT_DATA_DIR when set, else the installed
// layout beside the executable (../share/quarn-hotspot), else the
// development tree's data folder.
std::filesystem::path resolve_data_dir();

// Resolves and loads the process-wide settings from the environment. Called
// once at start-up; throws SettingsError for a bad settings file.
const Settings& load_settings();

// The process-wide settings (loaded on first use).
const Settings& settings();

// Points the process-wide content list and catalog at a content mirror (a
// folder or a web address holding contents.json and catalog.yml), or back to
// what the settings file or the defaults give when `mirror` is empty. The
// one change made after start-up: only while no other thread reads the
// settings (the window makes it between builds, with no catalog fetch
// running).
void use_content_mirror(const std::string& mirror);

// A mirror's content list and catalog, as `mirror serve` names them.
std::pair<std::string, std::string> mirror_locations(const std::string& mirror);

}  // namespace hotspot
