/*
 * Checks the size arithmetic behind image files: rounding up to a power of two, the margin held
 * back for real cards, and the two adjusted sizes. Each table pairs an input with its exact
 * expected byte count and streams the input into a failure message, so a broken case names itself.
 * The values cluster around the points where a rule switches or rounds.
 */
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
    // Zero gives 1, since no power of two is 0, and an exact power stays as it is.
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
    // The next power would be 2^64, one more than 64 bits can hold, so the call must throw and not
    // wrap to 0.
    EXPECT_THROW(as_power_of_2((std::uint64_t{1} << 63) + 1), std::overflow_error);
}

TEST(RulesSizes, HardwareMarginSwitchesAbove16GB) {
    // The rate is 3 % up to and including 16 GB and 4 % of the whole size beyond it, so one more
    // byte raises the margin by about 160 MB.
    EXPECT_DOUBLE_EQ(get_hardware_margin(16 * ONE_GB), 480000000.0);
    EXPECT_DOUBLE_EQ(get_hardware_margin(16 * ONE_GB + 1), 640000000.04);
    EXPECT_DOUBLE_EQ(get_hardware_margin(1001), 30.03);  // fractions are kept
}

TEST(RulesSizes, HardwareAdjustedImageSize) {
    // 17179869184 less 4 % is 16492674416.64; the floor is not a multiple of 512 and goes up to
    // 16492674560.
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
    // Sizes only go up: 100 MiB becomes 128 MiB, while 2 GiB is already a power and stays.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {3 * ONE_GiB, 4 * ONE_GiB}, {2 * ONE_GiB, 2 * ONE_GiB}, {2000000000, 2147483648},
        {8 * ONE_GB, 8589934592},   {16 * ONE_GB, 17179869184}, {100 * ONE_MiB, 128 * ONE_MiB},
        {6 * ONE_GiB, 8 * ONE_GiB},
    };
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(get_qemu_adjusted_image_size(size), expected) << size;
    }
}

}  // namespace
}  // namespace hotspot
