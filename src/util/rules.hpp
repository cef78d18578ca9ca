#pragma once

#include <cstdint>
#include <string_view>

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

// The final image size: with `shrink`, the required size rounded up to whole
// gigabytes when that leaves more than a gigabyte of `size` unused; else what
// a card sold as `size` really holds.
std::uint64_t physical_image_size(double required, std::uint64_t size, bool shrink);

// Raises std::invalid_argument naming the rule when `user` is no account name
// a plain image's first boot accepts (^[a-z][a-z0-9-]*$, at most 32
// characters); the guest account's name also goes into commands and a sudo
// rule.
void check_guest_user_name(std::string_view user);

}  // namespace hotspot
