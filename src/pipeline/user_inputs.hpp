#pragma once

// The rules of what a user types in: the same for every front end.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hotspot {

// What tzdata's tables in one folder say: the common zones, sorted, "UTC"
// among them; the country of each zone that has one; the ISO 3166 alpha-2
// codes. A table that is missing or unreadable adds nothing.
struct TimezoneTables {
    std::vector<std::string> zones;
    std::map<std::string, std::string, std::less<>> zone_countries;
    std::set<std::string, std::less<>> countries;
};
// Reads zone.tab, zone1970.tab and iso3166.tab from `folder`.
TimezoneTables read_timezone_tables(const std::filesystem::path& folder);
// The tables under TZDIR, else /usr/share/zoneinfo; read once per process.
const TimezoneTables& timezone_tables();

// The common time-zone names, sorted, "UTC" among them: what the time-zone
// choice offers and `is_valid_timezone` accepts.
const std::vector<std::string>& common_timezones();

// The country whose WiFi rules a hotspot in `timezone` follows, as an ISO
// 3166 alpha-2 code; "" for a zone of no country (UTC, Etc/...) or an
// unknown one, which means the world regulatory domain.
std::string wifi_country_of_timezone(std::string_view timezone);

// The host's own time-zone name: TZ when it names one, else the system's
// setting; "UTC" when neither says.
std::string local_timezone();

// Input validators. They never throw: anything unexpected is simply invalid.
bool is_valid_project_name(std::string_view project_name);
bool is_valid_language(std::string_view language);
bool is_valid_timezone(std::string_view timezone);
// The stored form only: two upper-case ASCII letters that are an ISO 3166
// alpha-2 code. The front ends upper-case what the user typed first
// (`typed_wifi_country`), so "sn" given there means SN.
bool is_valid_wifi_country(std::string_view code);
// No password at all means an open network, which is valid.
bool is_valid_wifi_pwd(const std::optional<std::string>& wifi_pwd);
bool is_valid_admin_login(std::string_view admin_login);
bool is_valid_admin_pwd(std::string_view admin_pwd);

// A WiFi country as a user typed it, in its stored form: ASCII letters
// upper-cased, nothing else changed (blanks stay, and are refused).
std::string typed_wifi_country(std::string_view text);
// The country a build carries: the typed one in its stored form, or, when
// nothing was typed, the time zone's ("" for the world regulatory domain).
std::string resolve_wifi_country(std::string_view typed, std::string_view timezone);

// What the validator of an input accepts, in words, for error messages. The
// key names the input as the console does: "name", "language", "timezone",
// "wifi_country", "wifi_pwd", "admin_login", "admin_password" or "size"; any
// other key gives "".
std::string input_rule(std::string_view key);

// Whether a size the user typed names its unit ("16GB", "16 GiB"): a bare
// number would be bytes, never what a person means by a card's size.
bool is_valid_typed_size(std::string_view size);

// One flag per user input, in the order the front ends show them.
struct UserInputsCheck {
    bool project_name;
    bool language;
    bool timezone;
    bool wifi_country;
    bool wifi_pwd;
    bool admin_login;
    bool admin_pwd;

    bool all() const {
        return project_name && language && timezone && wifi_country && wifi_pwd && admin_login &&
               admin_pwd;
    }
    bool operator==(const UserInputsCheck&) const = default;
};

// `wifi_country` is as the user typed it: nothing (the time zone's country)
// or a code in either case.
UserInputsCheck check_user_inputs(std::string_view project_name, std::string_view language,
                                  std::string_view timezone, std::string_view admin_login,
                                  std::string_view admin_pwd,
                                  const std::optional<std::string>& wifi_pwd = std::nullopt,
                                  std::string_view wifi_country = {});

}  // namespace hotspot
