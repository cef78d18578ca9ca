#include "util/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotspot {
namespace {

using namespace std::string_literals;

TEST(RulesSizes, AsPowerOf2) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 1},
        {1, 1},
        {2, 2},
        {3, 4},
        {ONE_GiB, ONE_GiB},
        {ONE_GiB + 1, 2 * ONE_GiB},
        {std::uint64_t{1} << 63, std::uint64_t{1} << 63},
    };
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(as_power_of_2(size), expected) << size;
    }
    EXPECT_THROW(as_power_of_2((std::uint64_t{1} << 63) + 1), std::overflow_error);
}

TEST(RulesSizes, HardwareMarginSwitchesAbove16GB) {
    EXPECT_DOUBLE_EQ(get_hardware_margin(16 * ONE_GB), 480000000.0);
    EXPECT_DOUBLE_EQ(get_hardware_margin(16 * ONE_GB + 1), 640000000.04);
    EXPECT_DOUBLE_EQ(get_hardware_margin(1001), 30.03);  // fractions are kept
}

TEST(RulesSizes, HardwareAdjustedImageSize) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {8 * ONE_GB, 7760000000},
        {16 * ONE_GB, 15520000000},
        {16 * ONE_GB + 1, 15360000000},  // 4 % from here: floor(15360000000.96)
        {32 * ONE_GB, 30720000000},
        {17179869184, 16492674560},
        {1000, 1024},  // floor(970) rounded up to 512s
        {0, 0},
    };
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(get_hardware_adjusted_image_size(size), expected) << size;
        EXPECT_EQ(get_hardware_adjusted_image_size(size) % 512, 0u) << size;
    }
}

// The emulated SD card takes powers of two only, so whole GiB are not enough.
TEST(RulesSizes, QemuAdjustedImageSizeIsAlwaysAPowerOf2) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {3 * ONE_GiB, 4 * ONE_GiB}, {2 * ONE_GiB, 2 * ONE_GiB}, {2000000000, 2147483648},
        {8 * ONE_GB, 8589934592},   {16 * ONE_GB, 17179869184}, {100 * ONE_MiB, 128 * ONE_MiB},
        {6 * ONE_GiB, 8 * ONE_GiB},
    };
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(get_qemu_adjusted_image_size(size), expected) << size;
    }
}

// Inputs every text validator must refuse without throwing.
std::vector<std::string> hostile_texts() {
    return {"caf\xc3\xa9xxxx", "abc\0defghi"s, std::string(100000, 'a'), "tab\there12", "\xff\xfe"};
}

TEST(RulesValidators, ProjectName) {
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

TEST(RulesValidators, WifiPassword) {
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

TEST(RulesValidators, AdminLoginAndPassword) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"admin", true},
        {"_-Az09", true},
        {std::string(31, 'x'), true},
        {std::string(32, 'x'), false},
        {"ad min", false},
        {"admin!", false},
    };
    for (auto* validate : {&is_valid_admin_login, &is_valid_admin_pwd}) {
        for (const auto& [text, valid] : cases) {
            EXPECT_EQ(validate(text), valid) << '"' << text << '"';
        }
        for (const auto& text : hostile_texts()) {
            EXPECT_FALSE(validate(text)) << text;
        }
    }
}

TEST(RulesValidators, Language) {
    EXPECT_TRUE(is_valid_language("en"));
    EXPECT_TRUE(is_valid_language("fr"));
    for (const auto& text : {""s, "EN"s, "es"s, "english"s, "en "s, "en\0"s}) {
        EXPECT_FALSE(is_valid_language(text)) << text;
    }
}

TEST(RulesValidators, TimezoneFromTheCommonList) {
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
    EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
}

TEST(RulesValidators, CheckUserInputsKeepsTheOrder) {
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
        EXPECT_EQ(got.all(), (c.expected == UserInputsCheck{yes, yes, yes, yes, yes, yes}));
    }
    EXPECT_TRUE(check_user_inputs("Quarn", "fr", "Africa/Abidjan", "", "").all());
}

}  // namespace
}  // namespace hotspot
