/*
 * Builds the settings in layers: compiled-in defaults for a data folder, then the values of an
 * optional JSON file on top. make_settings does this on a fresh object, while load_settings runs
 * it once with the folder and file the environment names, and keeps the result behind a pointer
 * that settings and use_content_mirror share. One table of member pointers serves both the reading
 * of a file and the listing of addresses, so the two agree on the keys.
 */
#include "util/settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "fmt/format.h"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr const char* kContentServer = "download.quarn-hotspot.org";

// Paths are only composed here, not checked for existence. contents_url is not set, so it stays
// empty until a settings file or a mirror fills it.
Settings built_in(const fs::path& data_dir) {
    Settings s;
    s.data_dir = data_dir;
    s.ui_glade = data_dir / "ui.glade";
    s.vexpress_boot_kernel = data_dir / "vexpress-boot" / "zImage";
    s.vexpress_boot_dtb = data_dir / "vexpress-boot" / "vexpress-v2p-ca15_a7.dtb";
    s.hotspot_logo = data_dir / "quarn-hotspot-logo.png";
    s.cache_folder_name = "quarn-hotspot.cache";
    s.content_file = data_dir / "contents.json";
    s.corvelle_path = data_dir / "corvelle";
    s.sdcard_sizes = {16, 32, 64, 128, 200, 256};
    s.hotspot_languages = {{"en", "English"}, {"fr", "Français"}};
    s.data_partition_label = "HSPOT_DATA";

    s.catalog_url = fmt::format("http://mirror.{}/library/orvanel.yml", kContentServer);
    s.http_proxy_test_url = fmt::format("http://{}/library/orvanel.yml", kContentServer);
    s.https_proxy_test_url = fmt::format("https://{}/library/orvanel.yml", kContentServer);
    s.help_url = "https://quarn-hotspot.org/faq";
    s.etcher_url = "https://quarn-hotspot.org/etcher";
    s.requirements_url = "https://quarn-hotspot.org/requirements";
    // None: the image keeps its own package sources.
    s.package_mirror = "";
    s.etcher_release_badge_url = "https://quarn-hotspot.org/etcher/latest.json";
    s.etcher_download_base_url = "https://quarn-hotspot.org/etcher/releases/download/";
    s.os_list_url = "https://downloads.raspberrypi.com/os_list_imagingutility_v4.json";
    // Not "pi": current images may keep that account's shell a nologin one.
    s.guest_user = "quarn";
    s.guest_password = "lanternfy";
    s.default_admin_password = "gate-lock-tune";
    s.default_wifi_password = "amber-lantern-go";
    return s;
}

// The settings that are addresses, in the order a settings file lists them.
const std::vector<std::pair<std::string, std::string Settings::*>>& address_fields() {
    // Each row ties a file key to a member, so s.*member reads or writes that field in whichever
    // Settings object is at hand. A row added here is at once accepted by apply_file and listed by
    // address_settings.
    static const std::vector<std::pair<std::string, std::string Settings::*>> fields = {
        {"catalog_url", &Settings::catalog_url},
        {"contents_url", &Settings::contents_url},
        {"http_proxy_test_url", &Settings::http_proxy_test_url},
        {"https_proxy_test_url", &Settings::https_proxy_test_url},
        {"package_mirror", &Settings::package_mirror},
        {"os_list_url", &Settings::os_list_url},
        {"help_url", &Settings::help_url},
        {"requirements_url", &Settings::requirements_url},
        {"etcher_url", &Settings::etcher_url},
        {"etcher_release_badge_url", &Settings::etcher_release_badge_url},
        {"etcher_download_base_url", &Settings::etcher_download_base_url},
    };
    return fields;
}

// Changes s key by key, so a throw midway leaves it partly updated; make_settings passes a local
// object that is then discarded.
void apply_file(Settings& s, const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        throw SettingsError(fmt::format("Unable to read settings file {}", file.string()));
    }
    nlohmann::json doc;
    try {
        in >> doc;
    } catch (const nlohmann::json::exception& e) {
        throw SettingsError(
            fmt::format("Settings file {} is not valid JSON: {}", file.string(), e.what()));
    }
    // Valid JSON need not be an object: items() on an array would yield its indexes "0", "1" as
    // keys.
    if (!doc.is_object()) {
        throw SettingsError(fmt::format("Settings file {} must hold a JSON object", file.string()));
    }
    // These keys stay out of address_fields, so address_settings does not list the account or the
    // passwords. Members in neither table, such as data_dir, are refused as unknown keys.
    std::map<std::string, std::string Settings::*> fields = {
        {"guest_user", &Settings::guest_user},
        {"guest_password", &Settings::guest_password},
        {"default_admin_password", &Settings::default_admin_password},
        {"default_wifi_password", &Settings::default_wifi_password},
    };
    for (const auto& [key, member] : address_fields()) {
        fields.emplace(key, member);
    }
    for (const auto& [key, value] : doc.items()) {
        auto it = fields.find(key);
        // A misspelt key stops the load instead of silently leaving the default in force.
        if (it == fields.end()) {
            throw SettingsError(
                fmt::format("Unknown key \"{}\" in settings file {}", key, file.string()));
        }
        if (!value.is_string()) {
            throw SettingsError(
                fmt::format("Key \"{}\" in settings file {} must be a text", key, file.string()));
        }
        // An empty text counts as a value and replaces the default.
        s.*(it->second) = value.get<std::string>();
    }
}

// Gives an empty path instead of throwing when the link cannot be read; resolve_data_dir then
// skips the installed layout.
fs::path executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// Guards the one assignment of process_settings, which is null until a load has succeeded.
std::once_flag settings_once;
Settings* process_settings = nullptr;

}  // namespace

std::vector<std::pair<std::string, std::string>> address_settings(const Settings& s) {
    std::vector<std::pair<std::string, std::string>> addresses;
    for (const auto& [key, member] : address_fields()) {
        addresses.emplace_back(key, s.*member);
    }
    return addresses;
}

Settings make_settings(const fs::path& data_dir, const std::optional<fs::path>& settings_file) {
    Settings s = built_in(data_dir);
    if (settings_file) {
        apply_file(s, *settings_file);
    }
    return s;
}

fs::path resolve_data_dir() {
    // A variable that is set but empty counts as unset. A relative folder is fixed against the
    // current directory now, so a later change of directory does not move it.
    if (const char* env = std::getenv("QUARN_HOTSPOT_DATA_DIR"); env && *env) {
        return fs::absolute(env);
    }
    const fs::path exe = executable_path();
    if (!exe.empty()) {
        // The first parent drops the program's name, the second its folder: /usr/bin/app gives
        // /usr/share/quarn-hotspot.
        fs::path installed = exe.parent_path().parent_path() / "share" / "quarn-hotspot";
        std::error_code ec;
        if (fs::is_directory(installed, ec)) {
            return installed;
        }
    }
    return HOTSPOT_SOURCE_DATA_DIR;
}

const Settings& load_settings() {
    // When the lambda throws, call_once leaves the flag unset, so the next call tries again and
    // process_settings is still null.
    std::call_once(settings_once, [] {
        std::optional<fs::path> file;
        if (const char* env = std::getenv("QUARN_HOTSPOT_SETTINGS"); env && *env) {
            file = env;
        }
        // Leaked on purpose: read by any thread until the process ends.
        process_settings = new Settings(make_settings(resolve_data_dir(), file));
    });
    return *process_settings;
}

const Settings& settings() {
    return load_settings();
}

// Only the text is looked at, nothing is opened: "/srv/m" gives "/srv/m/contents.json" and
// "/srv/m/catalog.yml". A web address gets a slash only when it lacks one.
std::pair<std::string, std::string> mirror_locations(const std::string& mirror) {
    if (mirror.starts_with("http://") || mirror.starts_with("https://")) {
        const std::string base = mirror.ends_with('/') ? mirror : mirror + "/";
        return {base + "contents.json", base + "catalog.yml"};
    }
    const fs::path folder(mirror);
    return {(folder / "contents.json").string(), (folder / "catalog.yml").string()};
}

void use_content_mirror(const std::string& mirror) {
    // Makes sure process_settings is not null before it is used below.
    load_settings();
    if (mirror.empty()) {
        std::optional<fs::path> file;
        if (const char* env = std::getenv("QUARN_HOTSPOT_SETTINGS"); env && *env) {
            file = env;
        }
        // The settings file is read again, so this can throw SettingsError, but before either
        // field is changed. Only the two mirror fields are copied back; the rest of the live
        // settings stay as they are.
        const Settings plain = make_settings(process_settings->data_dir, file);
        process_settings->contents_url = plain.contents_url;
        process_settings->catalog_url = plain.catalog_url;
        return;
    }
    std::tie(process_settings->contents_url, process_settings->catalog_url) =
        mirror_locations(mirror);
}

}  // namespace hotspot
