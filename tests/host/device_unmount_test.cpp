#include "host/device_unmount.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/mount.hpp"
#include "support/card_fixtures.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "support/standin_calls.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScratchFolder;
using testing::StandinCalls;

const fs::path kSamples = fs::path(HOTSPOT_TEST_FIXTURES) / "etcher";
const fs::path kDiskTools = fs::path(HOTSPOT_TEST_STANDINS) / "disk_tools";
constexpr std::uint64_t kMiB = 1 << 20;

// A sample that cannot be opened gives an empty string, so a wrong name shows up as a failed
// expectation and not as a file error.
std::string sample(const std::string& name) {
    std::ifstream in(kSamples / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ParseLsblkMounted, KeepsMountedDevicesOfListAndTreeForms) {
    // A device mounted twice gives one entry with both mount points in the order listed, and the
    // space in "/tmp/exp/m 2" is kept.
    EXPECT_EQ(parse_lsblk_mounted(sample("lsblk_list_mounted.json")),
              (std::vector<MountedVolume>{{"/dev/loop0p1", {"/tmp/exp/m1"}},
                                          {"/dev/loop0p2", {"/tmp/exp/m3", "/tmp/exp/m 2"}}}));
    EXPECT_EQ(parse_lsblk_mounted(sample("lsblk_tree_mounted.json")),
              (std::vector<MountedVolume>{{"/dev/loop0p1", {"/tmp/exp/m1"}},
                                          {"/dev/loop0p2", {"/tmp/exp/m 2"}}}));
    EXPECT_THAT(parse_lsblk_mounted(sample("lsblk_list_unmounted.json")), IsEmpty());
    EXPECT_THROW(parse_lsblk_mounted("lsblk: /tmp/card: not a block device"),
                 std::invalid_argument);
    // This is valid JSON, but the entry names no device, so it is refused just like text that is
    // not JSON.
    EXPECT_THROW(parse_lsblk_mounted(R"({"blockdevices": [{"mountpoints": ["/mnt"]}]})"),
                 std::invalid_argument);
}

TEST(ParseWmicDiskLetters, TakesTheLettersOfOneDiskOnly) {
    const auto lines = split_lines(sample("wmic_logical_disk_to_partition.txt"));
    // The disk number has to match as a whole. Disks 12 and 1 are both in the sample, and a match
    // on the first digit alone would hand E: and F: to disk 1. A disk that is not listed gives an
    // empty list, not an error.
    EXPECT_THAT(parse_wmic_disk_letters(lines, "12"), ElementsAre("E:", "F:"));
    EXPECT_THAT(parse_wmic_disk_letters(lines, "1"), ElementsAre("D:"));
    EXPECT_THAT(parse_wmic_disk_letters(lines, "3"), IsEmpty());
}

// The host's tools replaced by recording stand-ins; the platform restored.
class DeviceUnmountTest : public ::testing::Test {
  protected:
    void SetUp() override { saved_tools_ = host_tools(); }
    void TearDown() override {
        set_host_tools(saved_tools_);
        set_platform(native_platform());
    }
    // The message of the DeviceBusyError that unmounting `device` raises.
    std::string busy_message(const std::string& device) {
        // Only DeviceBusyError is caught. Another exception passes through and fails the test, and
        // a normal return reaches the failure below.
        try {
            unmount_device(device, &log_, LinuxMountWay::udisks);
        } catch (const DeviceBusyError& e) {
            return e.what();
        }
        ADD_FAILURE() << "a refused unmount must raise DeviceBusyError";
        return "";
    }

    ScratchFolder scratch_;
    StandinCalls calls_;
    RecordingLogger log_;

  private:
    HostTools saved_tools_;
};

TEST_F(DeviceUnmountTest, MacosUnmountsTheWholeDiskWithDiskutil) {
    set_platform(Platform::on_darwin);
    // Changes one tool in a copy of the current set, so the others keep their paths.
    HostTools tools = host_tools();
    tools.diskutil = (kDiskTools / "diskutil").string();
    set_host_tools(tools);

    unmount_device("/dev/disk2", &log_, LinuxMountWay::udisks);
    EXPECT_THAT(calls_.lines(), ElementsAre("diskutil\tunmountDisk\t/dev/disk2"));

    // Set only after the first call, which had to succeed. The tool's own error text has to reach
    // the user inside the message.
    ScopedEnv fail("STANDIN_FAIL", "diskutil:unmountDisk");
    EXPECT_THAT(busy_message("/dev/disk2"),
                HasSubstr("The SD-card /dev/disk2 could not be unmounted (diskutil unmountDisk "
                          "failed: diskutil: failing as the test asked). Close the files"));
}

TEST_F(DeviceUnmountTest, WindowsDismountsEachDriveOfTheDisk) {
    set_platform(Platform::on_win32);
    HostTools tools = host_tools();
    tools.wmic = (kDiskTools / "wmic").string();
    set_host_tools(tools);
    ScopedEnv listing("WMIC_OUTPUT", (kSamples / "wmic_logical_disk_to_partition.txt").string());
    ScopedEnv path("PATH", kDiskTools.string() + ":" + std::getenv("PATH"));

    unmount_device(R"(\\.\PHYSICALDRIVE12)", &log_, LinuxMountWay::udisks);
    // The drives are asked for once, then each is dismounted by its own call in the order of the
    // listing. E: and F: are the letters of disk 12 in the sample.
    EXPECT_THAT(calls_.lines(),
                ElementsAre("wmic\tpath\tWin32_LogicalDiskToPartition\tget\tAntecedent,"
                            "Dependent",
                            "fsutil\tvolume\tdismount\tE:", "fsutil\tvolume\tdismount\tF:"));

    ScopedEnv fail("STANDIN_FAIL", "fsutil");
    const std::string message = busy_message(R"(\\.\PHYSICALDRIVE12)");
    EXPECT_THAT(
        message,
        HasSubstr("The SD-card \\\\.\\PHYSICALDRIVE12 could not be dismounted (drive E:, F:)"));
    EXPECT_THAT(message, HasSubstr("run the program as administrator"));
}

// Root mode on a real card: a second partition mounted twice, the first one
// mounted inside it. The inner mount has to go first, or the outer stays busy.
TEST_F(DeviceUnmountTest, RootModeUnmountsNestedAndRepeatedMounts) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    set_platform(Platform::on_linux);
    set_host_tools(default_host_tools());
    testing::make_sparse_file(scratch_ / "card", 64 * kMiB);
    testing::LoopDevice card(scratch_ / "card");
    // The first partition takes 32 MiB and the second the rest of the 64 MiB card. Each gets its
    // own file system, so one can be mounted inside the other.
    testing::partition(card.path(), "label: dos\n,32M,c\n,,83\n");
    testing::run_checked({"mkfs.exfat", card.partition_path(1)});
    testing::run_checked({"mkfs.ext4", "-q", card.partition_path(2)});
    testing::Mount outer(card.partition_path(2), scratch_ / "outer");
    testing::Mount again(card.partition_path(2), scratch_ / "again");
    // Has to come after the outer mount. Mounted earlier, it would be hidden beneath the outer
    // file system.
    testing::Mount inner(card.partition_path(1), scratch_.path() / "outer" / "inner");
    // Three mounts give two volumes, because the second partition is one entry with two mount
    // points.
    ASSERT_EQ(mounted_volumes(card.path(), nullptr).size(), 2u);

    unmount_device(card.path(), &log_, LinuxMountWay::root);

    EXPECT_THAT(mounted_volumes(card.path(), nullptr), IsEmpty());
    // An empty error log shows that the order was right at the first try, and not reached through
    // refused unmounts.
    EXPECT_THAT(log_.texts("err"), IsEmpty());
    const auto std_lines = log_.texts("std");
    EXPECT_THAT(std_lines,
                ::testing::Contains("Call: ['/bin/umount', '" + scratch_ / "outer" + "/inner']"));
    // A plain file stands for a card in some tests: nothing to list there.
    RecordingLogger quiet;
    // The same file given by its own path and not through the loop device. It has to return
    // without a single log entry.
    unmount_device(scratch_ / "card", &quiet, LinuxMountWay::root);
    EXPECT_THAT(quiet.entries(), IsEmpty());
}

}  // namespace
}  // namespace hotspot
