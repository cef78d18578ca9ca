#include "util/platform.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/scoped_override.hpp"

namespace hotspot {
namespace {

using testing::ScopedOverride;

// The names are what settings, messages and test tables use; any other name
// is refused rather than taken for some host.
TEST(PlatformTest, NamesRoundTripAndOthersAreRefused) {
    for (const Platform p : {Platform::on_linux, Platform::on_darwin, Platform::on_win32}) {
        EXPECT_EQ(platform_from_name(platform_name(p)), p);
    }
    EXPECT_EQ(platform_name(Platform::on_darwin), "darwin");
    for (const std::string name : {"sunos", "Linux", "", "win64"}) {
        EXPECT_THROW(platform_from_name(name), std::invalid_argument) << name;
    }
}

TEST(PlatformTest, AnOverrideEndsWithItsScope) {
    const Platform before = platform();
    {
        const ScopedOverride host(set_platform, Platform::on_win32);
        EXPECT_EQ(platform(), Platform::on_win32);
    }
    EXPECT_EQ(platform(), before);
    EXPECT_EQ(before, native_platform());
}

}  // namespace
}  // namespace hotspot
