#include "host/first_boot_files.hpp"

#include <crypt.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "host/boot_partition.hpp"
#include "util/maybe_log.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// SHA-512 crypt's setting with 16 salt characters from the system's random
// source (libxcrypt reads it when given no bytes of ours).
std::string random_sha512_setting() {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting.data(), static_cast<int>(setting.size())) ==
        nullptr) {
        throw std::system_error(errno, std::generic_category(), "Cannot make a SHA-512 crypt salt");
    }
    return setting.data();
}

std::string sha512_crypt(const std::string& password, const std::string& setting) {
    const auto data = std::make_unique<crypt_data>();
    const char* crypted =
        crypt_rn(password.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(*data)));
    if (crypted == nullptr || crypted[0] == '*') {
        throw std::system_error(errno, std::generic_category(), "Cannot crypt the password");
    }
    std::string result = crypted;
    // The crypt's work area holds the password's traces.
    explicit_bzero(data.get(), sizeof(*data));
    return result;
}

}  // namespace

void check_guest_password(std::string_view password) {
    if (password.empty()) {
        // The guest's SSH server takes no empty password.
        throw std::invalid_argument("The guest password must not be empty");
    }
    if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        throw std::invalid_argument(
            "The guest password must hold no line end (newline or carriage return) and no NUL");
    }
}

std::string userconf_line(std::string_view user, std::string_view password) {
    check_guest_user_name(user);
    check_guest_password(password);
    return fmt::format("{}:{}\n", user,
                       sha512_crypt(std::string(password), random_sha512_setting()));
}

void write_first_boot_files(const fs::path& image_fpath, const std::string& user,
                            const std::string& password, Logger* logger) {
    const BootFiles files = {{std::string(ssh_file_name), ""},
                             {std::string(userconf_file_name), userconf_line(user, password)}};
    log_std(logger,
            fmt::format("First-boot files for {}: {} (SSH on) and {} (user {}, its password "
                        "as a SHA-512 crypt)",
                        image_fpath.string(), ssh_file_name, userconf_file_name, user));
    write_boot_files(image_fpath, files, logger);
}

std::vector<std::string> first_boot_files_left(const fs::path& image, Logger* logger) {
    const auto entries = list_boot_files(image, logger);
    std::vector<std::string> left;
    for (const std::string_view name :
         {ssh_file_name, userconf_file_name, failed_userconf_file_name}) {
        const bool there = std::ranges::any_of(entries, [&](const std::string& entry) {
            return entry.size() == name.size() &&
                   ::strncasecmp(entry.c_str(), name.data(), name.size()) == 0;
        });
        if (there) {
            left.emplace_back(name);
        }
    }
    return left;
}

}  // namespace hotspot
