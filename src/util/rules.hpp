#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotspot {

// Size units, in bytes. Sizes users give in GB are decimal.
// NOLINTBEGIN(readability-identifier-naming): the names every module knows them by.
inline constexpr std::uint64_t ONE_MB = 1000000;
inline constexpr std::uint64_t ONE_MiB = 1048576;
inline constexpr std::uint64_t ONE_GB = 1000000000;
inline constexpr std::uint64_t ONE_GiB = 1073741824;
// NOLINTEND(readability-identifier-naming)

// The smallest power of two that is not below `size` (1 for 0).
// Throws std::overflow_error above 2^63, which no uint64 power of two reaches.
std::uint64_t as_power_of_2(std::uint64_t size);

// Bytes to leave free on an SD card of `size` bytes: 3 % up to 16 GB, 4 % above.
double get_hardware_margin(std::uint64_t size);

// The image size a card of `size` bytes can take, a whole multiple of 512.
std::uint64_t get_hardware_adjusted_image_size(std::uint64_t size);

// The size of the emulator's image file for a wanted `size`: always a power of
// two, since the emulated SD card refuses any other size.
std::uint64_t get_qemu_adjusted_image_size(std::uint64_t size);

// The common time-zone names, sorted, "UTC" among them: what the time-zone
// choice offers and `is_valid_timezone` accepts. Read once per process.
const std::vector<std::string>& common_timezones();

// Input validators. They never throw: anything unexpected is simply invalid.
bool is_valid_project_name(std::string_view project_name);
bool is_valid_language(std::string_view language);
bool is_valid_timezone(std::string_view timezone);
// No password at all means an open network, which is valid.
bool is_valid_wifi_pwd(const std::optional<std::string>& wifi_pwd);
bool is_valid_admin_login(std::string_view admin_login);
bool is_valid_admin_pwd(std::string_view admin_pwd);

// What the validator of an input accepts, in words, for error messages. The
// key names the input as the console does: "name", "language", "timezone",
// "wifi_pwd", "admin_login" or "admin_password"; any other key gives "".
std::string input_rule(std::string_view key);

// One flag per user input, in the order the front ends show them.
struct UserInputsCheck {
    bool project_name;
    bool language;
    bool timezone;
    bool wifi_pwd;
    bool admin_login;
    bool admin_pwd;

    bool all() const {
        return project_name && language && timezone && wifi_pwd && admin_login && admin_pwd;
    }
    bool operator==(const UserInputsCheck&) const = default;
};

UserInputsCheck check_user_inputs(std::string_view project_name, std::string_view language,
                                  std::string_view timezone, std::string_view admin_login,
                                  std::string_view admin_pwd,
                                  const std::optional<std::string>& wifi_pwd = std::nullopt);

}  // namespace hotspot
