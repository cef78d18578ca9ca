// Root mode on real loop devices, exFAT and mounts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "host/mount.hpp"
#include "process/process.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingLogger;
using testing::ScratchFolder;

const fs::path kStandins = fs::path(HOTSPOT_TEST_STANDINS) / "disk_tools";

// ---------------------------------------------------------------- root mode

// Root mode on a real image: partition table made with sfdisk, data
// partition where get_start_offset puts it, real loop devices, mkfs.exfat
// and mount. Whatever a test leaves attached or mounted is undone here.
class MountRootModeTest : public ::testing::Test {
  protected:
    // 16 MiB and 64 MiB. For these get_start_offset gives offset 16777728, which is sector 32769,
    // and size 46137344.
    static constexpr std::uint64_t kRootSize = 16777216;
    static constexpr std::uint64_t kDiskSize = 67108864;

    void SetUp() override {
        saved_tools_ = host_tools();
        // The tool table is shared by the whole process, so each test starts from the defaults and
        // TearDown puts back what was there.
        set_host_tools(default_host_tools());
        set_platform(Platform::on_linux);
        range_ = get_start_offset(kRootSize, kDiskSize);
        // truncate makes a sparse file, so the 64 MiB take almost no disk space until something is
        // written.
        subprocess_pretty_check_call({"truncate", "-s", std::to_string(kDiskSize), image_},
                                     nullptr);
        // With sector 32769 the second partition gets 32769 - 10240 = 22529 sectors and ends right
        // where the third begins. The third has no size, so sfdisk gives it the rest of the disk,
        // which is more than range_.size.
        const auto data_sector = range_.offset / 512;
        write_table(
            fmt::format("label: dos\nstart=2048, size=8192, type=c\nstart=10240, size={}, type=83\n"
                        "start={}, type=7\n",
                        data_sector - 10240, data_sector));
    }
    void TearDown() override {
        // Mounts go before their device, because a loop device that is still mounted is not freed
        // by a detach. gtest calls this after a failed test body too.
        for (const auto& device : attached_loops()) {
            for (const auto& mount_point : mounts_of(device)) {
                // Named directly and not taken from the tool table, so the cleanup works even when
                // a test has put /bin/true in place of umount.
                run({"umount", mount_point});
                fs::remove(mount_point);
            }
            run({"losetup", "--detach", device});
        }
        set_host_tools(saved_tools_);
    }

    // The exit status is dropped: a command that fails shows only through missing or unexpected
    // lines.
    static std::vector<std::string> run(const Command& cmd) {
        return subprocess_pretty_call(cmd, nullptr).lines;
    }
    void write_table(const std::string& script) {
        SubprocessOptions options;
        options.stdin_pipe = true;
        // Nobody reads sfdisk's output here, and an unread pipe could fill up and stall it.
        options.stdout_mode = Output::discard;
        options.stderr_mode = Output::discard;
        Subprocess sfdisk({"sfdisk", image_}, options);
        sfdisk.write_stdin(script);
        // sfdisk reads its script up to the end of input, so without this the wait below would not
        // return.
        sfdisk.close_stdin();
        // ASSERT leaves only this helper, but gtest does not run the test body after a fatal
        // failure during SetUp.
        ASSERT_EQ(sfdisk.wait(), 0);
    }

    // Loop devices over our image; a FUSE daemon may hold one for a moment
    // after its unmount, and losetup then detaches it once it is let go.
    std::vector<std::string> attached_loops(bool wait_for_none = false) const {
        std::vector<std::string> devices;
        // With wait_for_none this polls up to 50 times, 100 ms apart, so for about five seconds;
        // otherwise the first answer is returned. Devices still there after the last try are
        // returned, so a failed IsEmpty check names them.
        for (int i = 0; i < 50; ++i) {
            devices.clear();
            for (const auto& line : run({"losetup", "-j", image_})) {
                // losetup prints the device, a colon and then details: "/dev/loop7: []: (file)" is
                // cut to "/dev/loop7".
                devices.push_back(line.substr(0, line.find(':')));
            }
            if (devices.empty() || !wait_for_none) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return devices;
    }
    static std::vector<std::string> mounts_of(const std::string& device) {
        std::vector<std::string> points;
        std::ifstream mounts("/proc/mounts");
        // The first two fields of a line are source and mount point; getline takes the rest, so
        // the next round starts on a new line. The kernel writes a space in a mount point as \040,
        // and it is not decoded here.
        for (std::string source, point, rest;
             mounts >> source >> point && std::getline(mounts, rest);) {
            if (source == device) {
                points.push_back(point);
            }
        }
        return points;
    }
    std::string image_bytes(std::uint64_t offset, std::size_t count) const {
        std::ifstream in(image_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        // The buffer starts as zero bytes, so a read past the end of the image leaves zeros and a
        // comparison with text fails.
        std::string bytes(count, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(count));
        return bytes;
    }

    // Members are initialised in the order they are declared, and image_ is built from this
    // folder, so it has to come first.
    ScratchFolder scratch_;
    std::string image_ = scratch_ / "hotspot.BUILDING.img";
    // No pause before an unmount: where a device may be let go late, the tests wait in
    // attached_loops(true) instead.
    const std::unique_ptr<DataPartitionAccess> root_ = data_partition_access(
        Platform::on_linux, LinuxMountWay::root, std::chrono::milliseconds(0));
    PartitionRange range_;
    RecordingLogger log_;

  private:
    HostTools saved_tools_;
};

TEST_F(MountRootModeTest, FormatsAndMountsTheDataPartition) {
    root_->format(image_, &log_, range_);
    EXPECT_THAT(attached_loops(true), IsEmpty());
    // The file system starts exactly at the computed offset, inside partition 3.
    EXPECT_EQ(image_bytes(range_.offset + 3, 8), "EXFAT   ");

    const auto mounted = root_->mount(image_, &log_, range_);
    EXPECT_THAT(mounted.device, MatchesRegex("/dev/loop[0-9]+"));
    // The device must end with the range: 46137344 bytes, although the image has 50331136 bytes
    // left after the offset. HasSubstr allows for padding around the number.
    EXPECT_THAT(run({"lsblk", "-b", "-dno", "SIZE", mounted.device}),
                ElementsAre(HasSubstr(std::to_string(range_.size))));
    EXPECT_THAT(run({"blkid", "-p", "-s", "LABEL", "-o", "value", mounted.device}),
                ElementsAre("HSPOT_DATA"));
    EXPECT_THAT(mounts_of(mounted.device), ElementsAre(mounted.mount_point));
    std::ofstream(fs::path(mounted.mount_point) / "kept.txt") << "content";

    root_->unmount(mounted.mount_point, mounted.device, &log_);
    EXPECT_FALSE(fs::exists(mounted.mount_point));
    EXPECT_THAT(mounts_of(mounted.device), IsEmpty());
    EXPECT_THAT(attached_loops(true), IsEmpty());
}

// An umount that answers without unmounting: the folder cannot go, and the
// unmount says so, but the loop device is still let go (the kernel keeps it
// while the partition stays mounted, then frees it: autoclear).
TEST_F(MountRootModeTest, AMountFolderThatCannotGoStillLetsTheDeviceGo) {
    root_->format(image_, &log_, range_);
    const auto mounted = root_->mount(image_, &log_, range_);
    // Swapped only now, so that the format and the mount above ran with the real tools. The
    // partition is still mounted when the test ends, and TearDown unmounts it.
    HostTools tools = host_tools();
    tools.linux_umount = "/bin/true";
    set_host_tools(tools);
    try {
        root_->unmount(mounted.mount_point, mounted.device, &log_);
        ADD_FAILURE() << "the busy mount folder went";
    } catch (const fs::filesystem_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Cannot remove the mount folder"));
    }
    EXPECT_THAT(log_.texts("std"), ::testing::Contains("Call: ['/sbin/losetup', '--detach', '" +
                                                       mounted.device + "']"));
    EXPECT_THAT(run({"losetup", "--list", "--noheadings", "--output", "AUTOCLEAR", mounted.device}),
                ElementsAre(MatchesRegex(" *1")));
}

TEST_F(MountRootModeTest, MountTestWritesAndReadsBack) {
    root_->format(image_, &log_, range_);
    EXPECT_TRUE(test_mount_procedure(*root_, image_, &log_, true, range_));
    EXPECT_THAT(log_.texts("err"), IsEmpty());
    const auto lines = log_.texts("std");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        // The back reference \1 demands that the number read equals the number written: 1001 with
        // "was 1001" matches, 1001 with "was 1002" does not.
        static const std::regex read_back(R"(\. read `(\d+)` from file \(was `\1`\))");
        return std::regex_match(line, read_back);
    }));
    EXPECT_THAT(attached_loops(true), IsEmpty());

    // Without the write test, one mount is enough.
    EXPECT_TRUE(test_mount_procedure(*root_, image_, &log_, false, range_));
    EXPECT_THAT(attached_loops(true), IsEmpty());
}

TEST_F(MountRootModeTest, FailedMountReleasesTheLoopDevice) {
    // Never formatted: mount refuses it.
    EXPECT_FALSE(test_mount_procedure(*root_, image_, &log_, true, range_));
    // Exactly one error: letting go of the device after the failed mount must not log another.
    EXPECT_THAT(log_.texts("err"), ElementsAre(MatchesRegex("Process \\['/bin/mount'.* failed")));
    EXPECT_THAT(attached_loops(true), IsEmpty());
    std::smatch folder;
    const auto calls = log_.texts("std");
    // The failed mount hands back no mount point, so its folder is taken from the logged call.
    const auto mount_call = std::find_if(calls.begin(), calls.end(), [](const std::string& line) {
        return line.starts_with("Call: ['/bin/mount'");
    });
    ASSERT_NE(mount_call, calls.end());
    // The pattern takes the last quoted argument before the closing bracket, which for mount is
    // the folder.
    ASSERT_TRUE(std::regex_search(*mount_call, folder, std::regex("'([^']+)'\\]$")));
    EXPECT_FALSE(fs::exists(folder[1].str()));
}

TEST_F(MountRootModeTest, MountTestThatReadsBackAnotherNumberFails) {
    root_->format(image_, &log_, range_);
    HostTools tools = host_tools();
    tools.linux_mount = (kStandins / "mount_losing_data").string();
    set_host_tools(tools);
    // A wrong number makes the procedure return false instead of throwing, and the unmount still
    // has to run, or the loop device would stay attached.
    EXPECT_FALSE(test_mount_procedure(*root_, image_, &log_, true, range_));
    EXPECT_THAT(log_.texts("std"), ::testing::Contains(HasSubstr(". read `1001` from file")));
    EXPECT_THAT(log_.texts("std"), ::testing::Contains(HasSubstr("post-test unmounting")));
    EXPECT_THAT(attached_loops(true), IsEmpty());
}

TEST_F(MountRootModeTest, NextLoopDeviceFromLosetup) {
    // losetup --find without a file only names the first unused device and attaches nothing. It
    // remains a guess, since another process can take the device in the meantime.
    const auto device = root_->guess_next_device(&log_);
    ASSERT_TRUE(device.has_value());
    EXPECT_THAT(*device, MatchesRegex("/dev/loop[0-9]+"));
    EXPECT_THAT(log_.texts("std"), ElementsAre("Call: ['/sbin/losetup', '--find']"));
}

}  // namespace
}  // namespace hotspot
