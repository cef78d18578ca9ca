#pragma once

// The rules of what a user types in: the same for every front end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hotspot {

// The common time-zone names, sorted, "UTC" among them: what the time-zone
// choice offers and `is_valid_timezone` accepts. Read once per process.
const std::vector<std::string>& common_timezones();

// The host's own time-zone name: TZ when it names one, else the system's
// setting; "UTC" when neither says.
std::string local_timezone();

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
