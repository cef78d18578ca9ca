/*
 * Fills the still unset choices of a console build from a parsed JSON configuration, leaving alone
 * whatever the command line already set. set_config reads the top-level keys itself and hands the
 * nested branding, wifi and content objects to helpers that write into the same settings record. A
 * null value does not fill a field, so a default can still reach it later. Decoded branding files
 * go into folders obtained from the caller's TempFolders, and the settings keep only their paths.
 */
#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "console/cli_options.hpp"
#include "fmt/format.h"
#include "util/files.hpp"

namespace hotspot {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A present, non-null value as text; numbers as their decimal text.
std::optional<std::string> text_of(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    // A JSON 16 becomes the text "16". A boolean, array or object falls through to get(), which
    // throws a type error.
    if (value.is_number()) {
        return value.dump();
    }
    return value.get<std::string>();
}

// A password is text only (a number is refused); null means none.
std::optional<std::string> password_of(const json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    // A number reaches get() here and throws, so an unquoted 12345678 is refused instead of being
    // turned into text.
    return value.get<std::string>();
}

void set_text(const json& config, const char* key, std::optional<std::string>& field) {
    // The contains() test has to come before config[key]: on a const json, operator[] with an
    // absent key is undefined behaviour.
    if (field || !config.contains(key)) {
        return;
    }
    if (auto text = text_of(config[key])) {
        field = std::move(*text);
    }
}

void set_branding(const json& branding, CliSettings& settings, TempFolders& temp_folders) {
    const std::pair<const char*, std::optional<std::string>*> items[] = {
        {"logo", &settings.logo}, {"favicon", &settings.favicon}, {"css", &settings.css}};
    for (const auto& [key, field] : items) {
        if (*field || !branding.contains(key) || branding[key].is_null()) {
            continue;
        }
        try {
            // at() throws for a missing key and get() for a value that is not text, so an
            // incomplete item ends in the catch below with its field still unset.
            const json& item = branding[key];
            const auto fname = item.at("fname").get<std::string>();
            const auto data = item.at("data").get<std::string>();
            *field = fs::absolute(b64decode(fname, data, temp_folders.make())).string();
        } catch (const std::exception&) {
            // An item that cannot be decoded is left out; the others still count.
        }
    }
}

void set_wifi(const json& config, CliSettings& settings) {
    if (config.contains("wifi") && config["wifi"].is_object()) {
        const json& wifi = config["wifi"];
        // Without a "protected" key the network counts as protected; when the key is there, only
        // the JSON boolean true does.
        const bool is_protected = !wifi.contains("protected") || wifi["protected"] == true;
        if (!settings.wifi_pwd && is_protected && wifi.contains("password")) {
            settings.wifi_pwd = password_of(wifi["password"]);
        }
    }
    // The top-level key is a fallback, read only while no password has been found on the command
    // line or in the wifi object.
    if (!settings.wifi_pwd && config.contains("wifi_password")) {
        settings.wifi_pwd = password_of(config["wifi_password"]);
    }
}

// Takes the list only if every element is among the choices. With fr, en and es allowed, ["fr",
// "de"] throws an error naming "de" and leaves the field unset. An empty array is accepted and
// counts as set, while a value that is not an array is ignored.
void set_list(const json& content, const char* key, const char* field_name,
              const std::vector<std::string>& choices,
              std::optional<std::vector<std::string>>& field) {
    if (field || !content.contains(key) || !content[key].is_array()) {
        return;
    }
    std::vector<std::string> values;
    std::vector<std::string> wrong;
    for (const auto& element : content[key]) {
        const std::string value = element.is_string() ? element.get<std::string>() : element.dump();
        values.push_back(value);
        if (std::find(choices.begin(), choices.end(), value) == choices.end()) {
            wrong.push_back(value);
        }
    }
    // Thrown after the loop so that the message names all wrong values at once.
    if (!wrong.empty()) {
        throw std::runtime_error(
            fmt::format("Incorrect values for `{}`: {}", field_name, fmt::join(wrong, " ")));
    }
    field = std::move(values);
}

void set_content(const json& content, CliSettings& settings,
                 const std::vector<std::string>& zim_choices) {
    const std::vector<std::string> languages = {"fr", "en", "es"};
    set_list(content, "kalite", "kalite", languages, settings.kalite);
    set_list(content, "wikifundi", "wikifundi", languages, settings.wikifundi);
    set_list(content, "zims", "zim_install", zim_choices, settings.zim_install);

    const std::pair<const char*, std::optional<std::string>*> flags[] = {
        {"edupi", &settings.edupi},
        {"aflatoun", &settings.aflatoun},
        {"nomad", &settings.nomad},
        {"mathews", &settings.mathews},
        {"africatik", &settings.africatik}};
    // true and "yes" are stored as "yes"; any other non-null value, false included, is stored as
    // "no".
    for (const auto& [key, field] : flags) {
        if (*field || !content.contains(key) || content[key].is_null()) {
            continue;
        }
        const json& value = content[key];
        *field = (value == true || value == "yes") ? "yes" : "no";
    }

    if (!settings.edupi_resources && content.contains("edupi_resources") &&
        !content["edupi_resources"].is_null()) {
        const auto resources = content["edupi_resources"].get<std::string>();
        // A relative path is resolved against the current working directory, not against the
        // configuration file's folder; text starting with "http" is kept unchanged.
        settings.edupi_resources =
            resources.starts_with("http") ? resources : fs::absolute(resources).string();
    }
}

}  // namespace

void set_config(const json& config, CliSettings& settings,
                const std::vector<std::string>& zim_choices, TempFolders& temp_folders) {
    // A document that is valid JSON but not an object, such as a bare list, changes nothing and
    // raises no error.
    if (!config.is_object()) {
        return;
    }
    set_text(config, "project_name", settings.name);
    set_text(config, "timezone", settings.timezone);
    set_text(config, "wifi_country", settings.wifi_country);
    set_text(config, "language", settings.language);
    set_text(config, "size", settings.size);

    if (config.contains("branding") && config["branding"].is_object()) {
        set_branding(config["branding"], settings, temp_folders);
    }
    set_wifi(config, settings);

    if (!settings.admin_account && config.contains("admin_account") &&
        config["admin_account"].is_object()) {
        const json& account = config["admin_account"];
        // The account is taken only as a pair: if either half is absent or null, no account is
        // set.
        if (account.contains("login") && account.contains("password") &&
            !account["login"].is_null() && !account["password"].is_null()) {
            settings.admin_account = AdminAccount{account["login"].get<std::string>(),
                                                  account["password"].get<std::string>()};
        }
    }

    if (!settings.build_dir && config.contains("build_dir") && !config["build_dir"].is_null()) {
        settings.build_dir = fs::absolute(config["build_dir"].get<std::string>()).string();
    }

    if (config.contains("content") && config["content"].is_object()) {
        set_content(config["content"], settings, zim_choices);
    }
}

}  // namespace hotspot
