/*
 * Checks the rules for what a user may enter, from single fields up to the combined result for a
 * whole set. The text rules run over tables of accepted and refused values around each limit, and
 * several share one list of awkward strings. The time zone tests use the real tables to check
 * actual zones, and small made-up tables in a scratch folder to check how two sources are merged.
 * The country tests build on those tables, since a country left empty is taken from the zone.
 */
#include "pipeline/user_inputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using namespace std::string_literals;

// Inputs every text validator must refuse without throwing.
std::vector<std::string> hostile_texts() {
    // "caf\xc3\xa9xxxx" is 9 bytes, a length the password rules allow, so only its non-ASCII bytes
    // can get it refused. The s suffix keeps all 10 bytes of the text with the NUL; as a plain
    // literal it would end at "abc".
    return {"caf\xc3\xa9xxxx", "abc\0defghi"s, std::string(100000, 'a'), "tab\there12", "\xff\xfe"};
}

TEST(UserInputs, ProjectName) {
    // Names of 64 and 65 letters sit on either side of the upper limit. Blank and hyphen are
    // allowed here but underscore is not, while the WiFi password takes underscore and refuses
    // blanks.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Quarn", true},
        {"My Hotspot-2", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"my_hotspot", false},
        {"a.b", false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(is_valid_project_name(name), valid) << '"' << name << '"';
    }
    for (const auto& text : hostile_texts()) {
        EXPECT_FALSE(is_valid_project_name(text)) << text;
    }
}

TEST(UserInputs, WifiPassword) {
    // No password and an empty one are different inputs: nullopt passes, "" does not. Lengths 7,
    // 8, 31 and 32 test both sides of the allowed range of 8 to 31.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true},         {"", false},
        {std::string(7, 'a'), false}, {std::string(8, 'a'), true},
        {std::string(31, 'a'), true}, {std::string(32, 'a'), false},
        {"under_score-9", true},      {"with blank1", false},
    };
    for (const auto& [pwd, valid] : cases) {
        EXPECT_EQ(is_valid_wifi_pwd(pwd), valid) << (pwd ? '"' + *pwd + '"' : "nothing");
    }
    for (const auto& text : hostile_texts()) {
        EXPECT_FALSE(is_valid_wifi_pwd(text)) << text;
    }
}

TEST(UserInputs, AdminLoginAndPassword) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"admin", true},
        {"_-Az09", true},
        {std::string(31, 'x'), true},
        {std::string(32, 'x'), false},
        {"ad min", false},
        {"admin!", false},
    };
    // Login and password follow the same rule, so one table serves both. The braced list compiles
    // only while the two functions have the same signature.
    for (auto* validate : {&is_valid_admin_login, &is_valid_admin_pwd}) {
        for (const auto& [text, valid] : cases) {
            EXPECT_EQ(validate(text), valid) << '"' << text << '"';
        }
        for (const auto& text : hostile_texts()) {
            EXPECT_FALSE(validate(text)) << text;
        }
    }
}

TEST(UserInputs, Language) {
    EXPECT_TRUE(is_valid_language("en"));
    EXPECT_TRUE(is_valid_language("fr"));
    // The match is exact in case and length. "en\0"s is 3 bytes long, so a comparison that stopped
    // at the NUL would wrongly take it for "en".
    for (const auto& text : {""s, "EN"s, "es"s, "english"s, "en "s, "en\0"s}) {
        EXPECT_FALSE(is_valid_language(text)) << text;
    }
}

TEST(UserInputs, TimezoneFromTheCommonList) {
    for (const auto* zone :
         {"Africa/Abidjan", "Europe/Paris", "America/Argentina/Buenos_Aires", "UTC"}) {
        EXPECT_TRUE(is_valid_timezone(zone)) << zone;
    }
    // Backward-compatible aliases are in the database but not in the common list.
    for (const auto& zone : {""s, "Mars/Olympus"s, "africa/abidjan"s, "Europe"s, "Europe/Paris "s,
                             "US/Eastern"s, "Europe/Paris\0"s, std::string(100000, 'Z')}) {
        EXPECT_FALSE(is_valid_timezone(zone)) << zone;
    }
    // adjacent_find only sees equal neighbours, so it rules out duplicates only because the list
    // is sorted.
    const auto& zones = common_timezones();
    EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
    EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
}

TEST(UserInputs, WifiCountryOfTheTimezoneFromTheRealTables) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // zone1970.tab folds Dakar into Abidjan's line, whose first code is CI.
        {"Africa/Dakar", "SN"}, {"Africa/Abidjan", "CI"},
        {"Europe/Paris", "FR"}, {"America/New_York", "US"},
        {"Europe/Oslo", "NO"},  {"UTC", ""},
        {"Etc/UTC", ""},        {"Etc/GMT+3", ""},
        {"Mars/Olympus", ""},   {"", ""},
        {"europe/paris", ""},
    };
    for (const auto& [zone, country] : cases) {
        EXPECT_EQ(wifi_country_of_timezone(zone), country) << zone;
    }
    // Every zone offered but UTC gives a country the rule accepts.
    for (const auto& zone : common_timezones()) {
        // UTC belongs to no country, so its lookup gives "", which the country rule refuses.
        if (zone != "UTC") {
            EXPECT_TRUE(is_valid_wifi_country(wifi_country_of_timezone(zone))) << zone;
        }
    }
}

// This release's zone1970.tab names no zone that zone.tab lacks; such a
// release, and one without zone.tab, are made here.
TEST(UserInputs, ZoneTablesMergeZoneTabFirstThenZone1970) {
    testing::ScratchFolder tzdir;
    // The comment line has three tab-separated fields like a real row, so its leading # is what
    // must keep Not/AZone out. The blank line must be skipped as well.
    tzdir.write("zone.tab",
                "# comment\tXX\tNot/AZone\n"
                "CI\t+0519-00402\tAfrica/Abidjan\n"
                "SN\t+1440-01726\tAfrica/Dakar\n"
                "\n"
                "FR\t+4852+00220\tEurope/Paris\n");
    // Europe/Only_New carries two codes and gets the first, MC. The line without tabs is skipped
    // and does not make the whole read fail.
    tzdir.write("zone1970.tab",
                // Not zone.tab's first code: zone.tab's wins.
                "BF,CI,SN\t+0519-00402\tAfrica/Abidjan\tcomment\n"
                "MC,FR\t+4342+00723\tEurope/Only_New\n"
                "PF\t-1732-14934\tPacific/Tahiti\n"
                "broken line\n");
    tzdir.write("iso3166.tab", "# ISO 3166\nCI\tCote d'Ivoire\nSN\tSenegal\nFR\tFrance\n");

    const auto tables = read_timezone_tables(tzdir.path());
    // UTC is listed although neither table names it, and it gets no entry in zone_countries.
    EXPECT_EQ(tables.zones,
              (std::vector<std::string>{"Africa/Abidjan", "Africa/Dakar", "Europe/Only_New",
                                        "Europe/Paris", "Pacific/Tahiti", "UTC"}));
    // The comparator is part of the map's type, so the expected map needs std::less<> too or the
    // comparison does not compile.
    const std::map<std::string, std::string, std::less<>> countries = {
        {"Africa/Abidjan", "CI"}, {"Africa/Dakar", "SN"},   {"Europe/Only_New", "MC"},
        {"Europe/Paris", "FR"},   {"Pacific/Tahiti", "PF"},
    };
    EXPECT_EQ(tables.zone_countries, countries);
    // This set comes from iso3166.tab alone: MC and PF belong to zones above but are absent here.
    EXPECT_EQ(tables.countries, (std::set<std::string, std::less<>>{"CI", "FR", "SN"}));

    // Without zone.tab, zone1970.tab's first codes are all there is.
    std::filesystem::remove(tzdir.path() / "zone.tab");
    EXPECT_EQ(read_timezone_tables(tzdir.path()).zone_countries.at("Africa/Abidjan"), "BF");

    // A missing folder is not an error: it reads as empty tables, with UTC as the one zone left.
    const auto none = read_timezone_tables(tzdir.path() / "missing");
    EXPECT_EQ(none.zones, std::vector<std::string>{"UTC"});
    EXPECT_TRUE(none.zone_countries.empty());
    EXPECT_TRUE(none.countries.empty());
}

TEST(UserInputs, WifiCountryRuleChecksTheStoredForm) {
    // "XX" has the right shape and is still refused, so two capitals are not enough. "S\0"s has
    // the right length of 2, which leaves the NUL as the reason to refuse it.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"SN", true},   {"FR", true},    {"US", true},     {"sn", false},   {"Sn", false},
        {"XX", false},  {"S", false},    {"SNN", false},   {"1A", false},   {"", false},
        {" SN", false}, {"SN "s, false}, {"SN\0"s, false}, {"S\0"s, false},
    };
    for (const auto& [code, valid] : cases) {
        EXPECT_EQ(is_valid_wifi_country(code), valid) << '"' << code << '"';
    }
    for (const auto& text : hostile_texts()) {
        EXPECT_FALSE(is_valid_wifi_country(text)) << text;
    }
}

// The front ends' side of the rule: what a user types is upper-cased, and
// nothing typed means the time zone's country.
TEST(UserInputs, TypedWifiCountryIsUpperCasedOrTakenFromTheTimezone) {
    // Only ASCII letters change case: the two bytes of the accented letter below come back
    // untouched.
    EXPECT_EQ(typed_wifi_country("sn"), "SN");
    EXPECT_EQ(typed_wifi_country("fR"), "FR");
    EXPECT_EQ(typed_wifi_country(" sn"), " SN");  // blanks stay, to be refused
    EXPECT_EQ(typed_wifi_country("caf\xc3\xa9"), "CAF\xc3\xa9");

    const std::vector<std::tuple<std::string, std::string, std::string>> resolved = {
        {"", "Africa/Dakar", "SN"},
        {"fr", "Africa/Dakar", "FR"},
        {"SN", "UTC", "SN"},
        {"", "UTC", ""},
    };
    // A typed code wins over the zone: "fr" in Africa/Dakar gives FR, not SN. With nothing typed
    // and UTC, the result stays empty.
    for (const auto& [typed, zone, country] : resolved) {
        EXPECT_EQ(resolve_wifi_country(typed, zone), country) << typed << " in " << zone;
    }
}

TEST(UserInputs, CheckUserInputsKeepsTheOrder) {
    constexpr bool yes = true;
    constexpr bool no = false;
    // The flags stand for name, language, time zone, country, WiFi password, login and admin
    // password, in that order. The arguments of check_user_inputs come in another order, with
    // login and admin password fourth and fifth and the country last.
    constexpr UserInputsCheck all_valid{yes, yes, yes, yes, yes, yes, yes};
    struct Case {
        const char* name;
        const char* language;
        const char* timezone;
        const char* login;
        const char* pwd;
        std::optional<std::string> wifi;
        const char* country;
        UserInputsCheck expected;
    };
    // Each refused case spoils one input, so a flag in the wrong position shows up. An empty
    // country with UTC passes here although is_valid_wifi_country("") is false, and "sn" passes
    // where the stored form would have to be "SN".
    const std::vector<Case> cases = {
        {"Quarn", "en", "UTC", "admin", "secret", std::nullopt, "", all_valid},
        {"Quarn", "en", "UTC", "admin", "secret", "password", "SN", all_valid},
        {"Quarn", "en", "UTC", "admin", "secret", std::nullopt, "sn", all_valid},
        {"", "en", "UTC", "admin", "secret", std::nullopt, "", {no, yes, yes, yes, yes, yes, yes}},
        {"Quarn",
         "xx",
         "UTC",
         "admin",
         "secret",
         std::nullopt,
         "",
         {yes, no, yes, yes, yes, yes, yes}},
        {"Quarn",
         "en",
         "Nowhere",
         "admin",
         "secret",
         std::nullopt,
         "",
         {yes, yes, no, yes, yes, yes, yes}},
        {"Quarn",
         "en",
         "UTC",
         "admin",
         "secret",
         std::nullopt,
         "XX",
         {yes, yes, yes, no, yes, yes, yes}},
        {"Quarn",
         "en",
         "UTC",
         "admin",
         "secret",
         std::nullopt,
         "s n",
         {yes, yes, yes, no, yes, yes, yes}},
        {"Quarn", "en", "UTC", "admin", "secret", "short", "", {yes, yes, yes, yes, no, yes, yes}},
        {"Quarn",
         "en",
         "UTC",
         "ad min",
         "secret",
         std::nullopt,
         "",
         {yes, yes, yes, yes, yes, no, yes}},
        {"Quarn",
         "en",
         "UTC",
         "admin",
         "sec ret",
         std::nullopt,
         "",
         {yes, yes, yes, yes, yes, yes, no}},
    };
    for (const auto& c : cases) {
        const auto got =
            check_user_inputs(c.name, c.language, c.timezone, c.login, c.pwd, c.wifi, c.country);
        EXPECT_EQ(got, c.expected) << c.name << ' ' << c.language << ' ' << c.timezone << ' '
                                   << c.login << ' ' << c.pwd << ' ' << c.country;
        // The summary must be true exactly when all seven flags are, so one refused input is
        // enough to turn it false.
        EXPECT_EQ(got.all(), c.expected == all_valid);
    }
    // The WiFi password and the country may be left out of the call, and an empty login and admin
    // password are valid.
    EXPECT_TRUE(check_user_inputs("Quarn", "fr", "Africa/Abidjan", "", "").all());
}

}  // namespace
}  // namespace hotspot
