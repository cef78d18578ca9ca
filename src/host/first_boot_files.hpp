#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/logger.hpp"
#include "util/rules.hpp"

// What a plain Raspberry Pi OS image needs in its boot partition before its
// first boot, as it has no usable login of its own: an empty `ssh`, which
// turns the SSH server on, and `userconf.txt`, whose one line renames the
// uid-1000 user to our guest account and sets its password. The guest
// deletes both once it has read them.
namespace hotspot {

// Raises std::invalid_argument when `password` is empty (SSH takes none) or
// holds a line end or a NUL: it is typed at the guest's console, where a line
// end ends it, and crypt(3) stops at a NUL.
void check_guest_password(std::string_view password);

// "user:$6$SALT$HASH\n": the password's SHA-512 crypt with 16 random salt
// characters and the default rounds, as `openssl passwd -6` makes it. The
// name and password are checked as above. The crypt is a secret: callers
// never log it.
std::string userconf_line(std::string_view user, std::string_view password);

// The names the first boot looks for and leaves behind.
inline constexpr std::string_view ssh_file_name = "ssh";
inline constexpr std::string_view userconf_file_name = "userconf.txt";
// What an unusable userconf.txt is renamed to, before a wizard starts on
// the console instead.
inline constexpr std::string_view failed_userconf_file_name = "failed_userconf.txt";

// Writes `ssh` (empty) and `userconf.txt` into the image's boot partition,
// replacing earlier ones, and logs what it writes but not the crypt. Raises
// what write_boot_files and userconf_line raise.
void write_first_boot_files(const std::filesystem::path& image_fpath, const std::string& user,
                            const std::string& password, Logger* logger);

// Which of `ssh`, `userconf.txt` and `failed_userconf.txt` the image's boot
// partition still holds, in that order: after a good first boot, none.
std::vector<std::string> first_boot_files_left(const std::filesystem::path& image, Logger* logger);

}  // namespace hotspot
