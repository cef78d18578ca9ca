#include "pipeline/user_inputs.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "util/settings.hpp"

namespace hotspot {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every character is an ASCII letter, a digit or one of `extra`, and the length fits.
bool matches(std::string_view text, std::size_t min_len, std::size_t max_len,
             std::string_view extra) {
    if (text.size() < min_len || text.size() > max_len) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [extra](char c) {
        return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
    });
}

// Adds column 3 of a tzdata zone table ("CC<TAB>coordinates<TAB>Zone/Name...").
void read_zone_table(const std::filesystem::path& table, std::set<std::string>& zones) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const auto end = line.find('\t', second + 1);
        zones.insert(line.substr(second + 1, end == std::string::npos ? end : end - second - 1));
    }
}

// zone.tab names one or more zones for every country, so it holds each name a
// user would pick for their place (Europe/Oslo among them); zone1970.tab
// merges zones that agree since 1970 and drops such names. Reading both keeps
// the list whole whichever of them a tzdata release ships.
std::vector<std::string> load_common_timezones() {
    std::set<std::string> zones{"UTC"};
    try {
        const char* tzdir = std::getenv("TZDIR");
        const std::filesystem::path root = tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo";
        read_zone_table(root / "zone.tab", zones);
        read_zone_table(root / "zone1970.tab", zones);
    } catch (const std::exception&) {
        // An unreadable table leaves "UTC", which every guest knows.
    }
    return {zones.begin(), zones.end()};
}

}  // namespace

const std::vector<std::string>& common_timezones() {
    static const std::vector<std::string> zones = load_common_timezones();
    return zones;
}

bool is_valid_project_name(std::string_view project_name) {
    return matches(project_name, 1, 64, "- ");
}

bool is_valid_language(std::string_view language) {
    try {
        const auto& languages = settings().hotspot_languages;
        return std::any_of(languages.begin(), languages.end(),
                           [language](const auto& entry) { return entry.first == language; });
    } catch (const std::exception&) {
        return false;
    }
}

bool is_valid_timezone(std::string_view timezone) {
    const auto& zones = common_timezones();
    return std::binary_search(zones.begin(), zones.end(), timezone);
}

bool is_valid_wifi_pwd(const std::optional<std::string>& wifi_pwd) {
    return !wifi_pwd || matches(*wifi_pwd, 8, 31, "-_");
}

bool is_valid_admin_login(std::string_view admin_login) {
    return matches(admin_login, 0, 31, "-_");
}

bool is_valid_admin_pwd(std::string_view admin_pwd) {
    return matches(admin_pwd, 0, 31, "-_");
}

// Kept beside the validators above: change a rule, change its words.
std::string input_rule(std::string_view key) {
    if (key == "name") {
        return "a name is 1 to 64 characters, each an ASCII letter, a digit, \"-\" or a blank";
    }
    if (key == "language") {
        std::string codes;
        try {
            for (const auto& [code, name] : settings().hotspot_languages) {
                codes += (codes.empty() ? "" : ", ") + code;
            }
        } catch (const std::exception&) {
            // Without settings no language passes; the sentence still says so.
        }
        return "the language is one of these codes: " + codes;
    }
    if (key == "timezone") {
        return "a time zone is a name from the time-zone database's list of common zones, "
               "such as Africa/Dakar, or UTC";
    }
    if (key == "wifi_pwd") {
        return "a WiFi password is 8 to 31 characters, each an ASCII letter, a digit, \"-\" or "
               "\"_\" (no blanks)";
    }
    if (key == "admin_login") {
        return "an administrator login is at most 31 characters, each an ASCII letter, a digit, "
               "\"-\" or \"_\" (no blanks)";
    }
    if (key == "admin_password") {
        return "an administrator password is at most 31 characters, each an ASCII letter, a "
               "digit, \"-\" or \"_\" (no blanks)";
    }
    return "";
}

UserInputsCheck check_user_inputs(std::string_view project_name, std::string_view language,
                                  std::string_view timezone, std::string_view admin_login,
                                  std::string_view admin_pwd,
                                  const std::optional<std::string>& wifi_pwd) {
    return {is_valid_project_name(project_name), is_valid_language(language),
            is_valid_timezone(timezone),         is_valid_wifi_pwd(wifi_pwd),
            is_valid_admin_login(admin_login),   is_valid_admin_pwd(admin_pwd)};
}

std::string local_timezone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (is_valid_timezone(name)) {
            return name;
        }
    }
    std::string name;
    if (std::ifstream in("/etc/timezone"); !(in >> name)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
        if (const auto at = target.find("zoneinfo/"); !ec && at != std::string::npos) {
            name = target.substr(at + 9);
        }
    }
    // Hosts set to UTC often name it by its alias, which the zone choice lacks.
    if (name.empty() || name == "Etc/UTC" || name == "Etc/Universal" || name == "Universal") {
        return "UTC";
    }
    return name;
}

}  // namespace hotspot
