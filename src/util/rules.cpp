#include "util/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace hotspot {

std::uint64_t as_power_of_2(std::uint64_t size) {
    if (size > (std::uint64_t{1} << 63)) {
        throw std::overflow_error("size too large for a power of two");
    }
    return std::bit_ceil(size);
}

double get_hardware_margin(std::uint64_t size) {
    const double percent = size <= 16 * ONE_GB ? 3 : 4;
    return static_cast<double>(size) * percent / 100;
}

std::uint64_t get_hardware_adjusted_image_size(std::uint64_t size) {
    // size - margin, floored, computed in integers so no rounding creeps in.
    const std::uint64_t kept = size <= 16 * ONE_GB ? 97 : 96;
    const std::uint64_t floored = size / 100 * kept + size % 100 * kept / 100;
    return (floored + 511) / 512 * 512;
}

std::uint64_t get_qemu_adjusted_image_size(std::uint64_t size) {
    // A whole number of GiB is not enough: the emulated SD card refuses 3 GiB.
    return as_power_of_2(size);
}

std::uint64_t physical_image_size(double required, std::uint64_t size, bool shrink) {
    const auto one_gb = static_cast<double>(ONE_GB);
    if (shrink && required + one_gb < static_cast<double>(size)) {
        // Rounded up from the exact need: its fraction counts too.
        return static_cast<std::uint64_t>(std::ceil(required / one_gb)) * ONE_GB;
    }
    return get_hardware_adjusted_image_size(size);
}

void check_guest_user_name(std::string_view user) {
    constexpr std::size_t kMaxUserNameLength = 32;
    const auto is_name_character = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    if (user.empty() || user.size() > kMaxUserNameLength || !(user[0] >= 'a' && user[0] <= 'z') ||
        !std::ranges::all_of(user, is_name_character)) {
        throw std::invalid_argument(fmt::format(
            "The guest user name `{}` must match ^[a-z][a-z0-9-]*$ with at most {} characters",
            user, kMaxUserNameLength));
    }
}

}  // namespace hotspot
