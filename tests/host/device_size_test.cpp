/*
 * Checks that get_device_size gives a file's length and a loop disk's whole size, and throws for
 * paths without one.
 */
#include "host/device_size.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(DeviceSize, ADiskByItsKernelSizeAFileByItsLength) {
    ScratchFolder scratch;
    const fs::path file = scratch.path() / "card";
    // 3146240 bytes, one 512-byte sector past 3 MiB, so a result rounded to whole MiB would fail.
    make_sparse_file(file, 3 * 1048576 + 512);
    EXPECT_EQ(get_device_size(file), 3U * 1048576 + 512);
    if (!running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    // The partition table changes nothing: the whole disk counts.
    LoopDevice card(file);
    // The partition starts at sector 2048, 1 MiB in, so its own size would be smaller than the
    // disk's.
    partition(card.path(), "label: dos\nstart=2048, type=c\n");
    EXPECT_EQ(get_device_size(card.path()), 3U * 1048576 + 512);
}

TEST(DeviceSize, WhatHoldsNoSizeIsAnErrorNamingIt) {
    ScratchFolder scratch;
    // A folder, a missing path and a character device.
    for (const std::string& path :
         {scratch.path().string(), scratch / "missing", std::string("/dev/null")}) {
        EXPECT_THAT([&] { get_device_size(path); },
                    ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(path)))
            << path;
    }
}

}  // namespace
}  // namespace hotspot::testing
