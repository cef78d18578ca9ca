/*
 * Pins down what the setup form accepts, one validator at a time and then through the combined
 * check that reports a verdict for each input. Tables of values on both sides of a limit fix the
 * lengths and characters, and a shared set of malformed texts is run through the name, Wi-Fi and
 * admin validators. The validators answer with a boolean, so bad input must give false and not an
 * exception.
 */
#include "pipeline/user_inputs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace hotspot {
namespace {

using namespace std::string_literals;

// Inputs every text validator must refuse without throwing.
std::vector<std::string> hostile_texts() {
    // These are a non-ASCII letter, an embedded null, an oversized text, a tab and invalid UTF-8.
    // Three of them are 9 or 10 bytes long, inside the 8 to 31 allowed for a Wi-Fi password, so
    // their characters must be what refuses them. The s suffix keeps the bytes after the null; a
    // plain literal would shrink to "abc".
    return {"caf\xc3\xa9xxxx", "abc\0defghi"s, std::string(100000, 'a'), "tab\there12", "\xff\xfe"};
}

// A name has 1 to 64 characters. Blanks and hyphens are allowed, underscores and dots are not.
TEST(UserInputs, ProjectName) {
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

// No password at all is valid, but an empty one is not, so callers must keep the two apart.
// Otherwise 8 to 31 characters are needed. Underscores are allowed and blanks refused, the
// opposite of the project name.
TEST(UserInputs, WifiPassword) {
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
    // Login and password follow the same rules, so one table serves both. Unlike the other texts
    // they may be empty; the limit is 31 characters.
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
    // The match is exact in case and length. "en\0"s has three bytes and must be refused, which a
    // comparison stopping at the null would miss.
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
    const auto& zones = common_timezones();
    EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
    // adjacent_find sees only neighbouring duplicates, so it proves the list has none because the
    // line above established that it is sorted.
    EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
}

TEST(UserInputs, CheckUserInputsKeepsTheOrder) {
    constexpr bool yes = true;
    constexpr bool no = false;
    struct Case {
        const char* name;
        const char* language;
        const char* timezone;
        const char* login;
        const char* pwd;
        std::optional<std::string> wifi;
        UserInputsCheck expected;
    };
    // Each refused row spoils a single input, so a verdict in the wrong place shows up. The orders
    // differ: Wi-Fi is the last argument but the fourth verdict, before login and password.
    // "short" has five characters and so turns the fourth value to no.
    const std::vector<Case> cases = {
        {"Quarn", "en", "UTC", "admin", "secret", std::nullopt, {yes, yes, yes, yes, yes, yes}},
        {"Quarn", "en", "UTC", "admin", "secret", "password", {yes, yes, yes, yes, yes, yes}},
        {"", "en", "UTC", "admin", "secret", std::nullopt, {no, yes, yes, yes, yes, yes}},
        {"Quarn", "xx", "UTC", "admin", "secret", std::nullopt, {yes, no, yes, yes, yes, yes}},
        {"Quarn", "en", "Nowhere", "admin", "secret", std::nullopt, {yes, yes, no, yes, yes, yes}},
        {"Quarn", "en", "UTC", "admin", "secret", "short", {yes, yes, yes, no, yes, yes}},
        {"Quarn", "en", "UTC", "ad min", "secret", std::nullopt, {yes, yes, yes, yes, no, yes}},
        {"Quarn", "en", "UTC", "admin", "sec ret", std::nullopt, {yes, yes, yes, yes, yes, no}},
    };
    for (const auto& c : cases) {
        const auto got = check_user_inputs(c.name, c.language, c.timezone, c.login, c.pwd, c.wifi);
        EXPECT_EQ(got, c.expected)
            << c.name << ' ' << c.language << ' ' << c.timezone << ' ' << c.login << ' ' << c.pwd;
        // all() must be true exactly when the six verdicts are, so one refusal is enough to make
        // it false.
        EXPECT_EQ(got.all(), (c.expected == UserInputsCheck{yes, yes, yes, yes, yes, yes}));
    }
    // Leaving out the Wi-Fi argument counts as having no password, and empty login and password
    // are valid, so this minimal call passes.
    EXPECT_TRUE(check_user_inputs("Quarn", "fr", "Africa/Abidjan", "", "").all());
}

}  // namespace
}  // namespace hotspot
