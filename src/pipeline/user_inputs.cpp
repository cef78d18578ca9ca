#include "pipeline/user_inputs.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "util/humanize.hpp"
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

// The tab-separated columns of a tzdata table's line; none for a comment.
std::vector<std::string_view> columns_of(std::string_view line) {
    std::vector<std::string_view> columns;
    if (line.empty() || line.front() == '#') {
        return columns;
    }
    for (std::size_t start = 0;;) {
        const auto end = line.find('\t', start);
        columns.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return columns;
        }
        start = end + 1;
    }
}

// A zone table's lines, such as
//   zone.tab:      SN<TAB>+1440-01726<TAB>Africa/Dakar
//   zone1970.tab:  CI,BF,GH,GM,GN,IS,ML,MR,SH,SL,SN,TG<TAB>+0519-00402<TAB>Africa/Abidjan
// add each zone, with the first country of its list where the zone has
// none yet: the table read first wins.
void read_zone_table(const std::filesystem::path& table, TimezoneTables& tables,
                     std::set<std::string>& zones) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        const auto columns = columns_of(line);
        if (columns.size() < 3 || columns[2].empty()) {
            continue;
        }
        const std::string zone(columns[2]);
        zones.insert(zone);
        const auto codes = columns[0];
        tables.zone_countries.emplace(zone, std::string(codes.substr(0, codes.find(','))));
    }
}

// iso3166.tab: "SN<TAB>Senegal", one code a line.
void read_country_table(const std::filesystem::path& table, TimezoneTables& tables) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        const auto columns = columns_of(line);
        if (columns.size() >= 2 && !columns[0].empty()) {
            tables.countries.emplace(columns[0]);
        }
    }
}

bool is_upper_ascii(char c) {
    return c >= 'A' && c <= 'Z';
}

}  // namespace

// zone.tab names one or more zones for every country, so it holds each name a
// user would pick for their place (Europe/Oslo, Africa/Dakar among them) and
// that place's own country; zone1970.tab merges zones that agree since 1970
// and drops such names, listing every country its zone covers. Reading
// zone.tab first keeps both the names and their countries whichever of them
// a tzdata release ships.
TimezoneTables read_timezone_tables(const std::filesystem::path& folder) {
    TimezoneTables tables;
    std::set<std::string> zones{"UTC"};
    try {
        read_zone_table(folder / "zone.tab", tables, zones);
        read_zone_table(folder / "zone1970.tab", tables, zones);
        read_country_table(folder / "iso3166.tab", tables);
    } catch (const std::exception&) {
        // An unreadable table leaves "UTC", which every guest knows, and the
        // world regulatory domain.
    }
    tables.zones.assign(zones.begin(), zones.end());
    return tables;
}

const TimezoneTables& timezone_tables() {
    static const TimezoneTables tables = [] {
        const char* tzdir = std::getenv("TZDIR");
        return read_timezone_tables(tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo");
    }();
    return tables;
}

const std::vector<std::string>& common_timezones() {
    return timezone_tables().zones;
}

std::string wifi_country_of_timezone(std::string_view timezone) {
    const auto& countries = timezone_tables().zone_countries;
    const auto found = countries.find(timezone);
    return found == countries.end() ? std::string() : found->second;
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

bool is_valid_wifi_country(std::string_view code) {
    return code.size() == 2 && is_upper_ascii(code[0]) && is_upper_ascii(code[1]) &&
           timezone_tables().countries.contains(code);
}

std::string typed_wifi_country(std::string_view text) {
    std::string code(text);
    std::transform(code.begin(), code.end(), code.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return code;
}

std::string resolve_wifi_country(std::string_view typed, std::string_view timezone) {
    return typed.empty() ? wifi_country_of_timezone(timezone) : typed_wifi_country(typed);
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
    if (key == "wifi_country") {
        return "a WiFi country is a two-letter ISO 3166 code in capitals, such as SN or FR; "
               "given none, the time zone's country is taken";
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
    if (key == "size") {
        return "a size is a number followed by its unit, such as 16GB; KB, MB, GB and TB are "
               "powers of 1000, KiB, MiB, GiB and TiB powers of 1024";
    }
    return "";
}

bool is_valid_typed_size(std::string_view size) {
    const auto last = size.find_last_not_of(" \t");
    return parse_size(size).has_value() && last != std::string_view::npos &&
           std::isalpha(static_cast<unsigned char>(size[last])) != 0;
}

UserInputsCheck check_user_inputs(std::string_view project_name, std::string_view language,
                                  std::string_view timezone, std::string_view admin_login,
                                  std::string_view admin_pwd,
                                  const std::optional<std::string>& wifi_pwd,
                                  std::string_view wifi_country) {
    return {is_valid_project_name(project_name),
            is_valid_language(language),
            is_valid_timezone(timezone),
            wifi_country.empty() || is_valid_wifi_country(typed_wifi_country(wifi_country)),
            is_valid_wifi_pwd(wifi_pwd),
            is_valid_admin_login(admin_login),
            is_valid_admin_pwd(admin_pwd)};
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
