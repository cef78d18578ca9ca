#include "host/mount.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "host/mount_output.hpp"
#include "process/process.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/cli_logger.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScratchFolder;

const fs::path kSamples = fs::path(HOTSPOT_TEST_FIXTURES) / "mount";
const fs::path kStandins = fs::path(HOTSPOT_TEST_STANDINS) / "disk_tools";
// The running host's way (set_platform), with Linux's default; the macOS and
// Windows ways ignore it.
std::unique_ptr<DataPartitionAccess> host_way() {
    // Tests call this after set_platform and again for each operation, so nothing passes from a
    // mount to its unmount but the device and mount point the test hands over. The zero pause
    // keeps unmounts quick.
    return data_partition_access(LinuxMountWay::udisks, std::chrono::milliseconds(0));
}

// A file that does not exist reads as empty text, which the wait for Explorer's recorded call
// relies on. Binary mode passes line ends to split_lines as they stand in the file.
std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return split_lines(text.str());
}

// ---------------------------------------------------------------- parsers

TEST(MountOutputTest, DevicesAndMountPointsFromToolLines) {
    // The dot belongs to udisksctl's sentence and must not end up in the device name.
    EXPECT_EQ(parse_loop_device("Mapped file /tmp/b.BUILDING.img as /dev/loop7."), "/dev/loop7");
    EXPECT_EQ(parse_loop_device("  /dev/loop12  "), "/dev/loop12");
    EXPECT_EQ(parse_loop_device("losetup: cannot find an unused loop device"), std::nullopt);
    // loop7p1 is a partition of a loop device, not the device, and must not be cut down to
    // /dev/loop7.
    EXPECT_EQ(parse_loop_device("/dev/loop7p1"), std::nullopt);

    // A mount point counts only below /media or /run/media, so /mnt gives none. It may contain a
    // space, and a closing dot is dropped. Status 1 still gives a mount point when the error says
    // the device is already mounted: the path is then read from between the quotes.
    const struct {
        int status;
        std::string line;
        std::optional<std::string> mount_point;
    } cases[] = {
        {0, "Mounted /dev/loop0 at /media/user/HSPOT_DATA.", "/media/user/HSPOT_DATA"},
        {0, "Mounted /dev/loop0 at /media/user/HSPOT_DATA", "/media/user/HSPOT_DATA"},
        {0, "Mounted /dev/loop0 at /run/media/user/HSPOT DATA.", "/run/media/user/HSPOT DATA"},
        {0, "Mounted /dev/loop0 at /mnt/HSPOT_DATA.", std::nullopt},
        {1,
         "Error mounting /dev/loop0: GDBus.Error:org.freedesktop.UDisks2.Error.AlreadyMounted: "
         "Device /dev/loop0 is already mounted at `/run/media/user/HSPOT_DATA'.",
         "/run/media/user/HSPOT_DATA"},
        {1,
         "Error mounting /dev/loop0: GDBus.Error:org.freedesktop.UDisks2.Error."
         "NotAuthorizedCanObtain: Not authorized to perform operation",
         std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_udisks_mount_point(c.status, c.line), c.mount_point) << c.line;
    }
}

TEST(MountOutputTest, FreeLoopDeviceFromUdisksDump) {
    // Before loop5, the sample has Size 0 under Filesystem and Partition
    // interfaces and on a partition object: none of those is a free device.
    EXPECT_EQ(parse_free_loop_device(read_lines(kSamples / "udisksctl_dump.txt")), "/dev/loop5");
    // Only the size in the Block section of a whole loop device counts. loop3 has 16777216 there
    // and 0 only under Filesystem, and loop3p1 has 0 but is a partition, so no device is free.
    EXPECT_EQ(parse_free_loop_device({
                  "/org/freedesktop/UDisks2/block_devices/loop3:",
                  "  org.freedesktop.UDisks2.Block:",
                  "    Size:                       16777216",
                  "  org.freedesktop.UDisks2.Filesystem:",
                  "    Size:                       0",
                  "/org/freedesktop/UDisks2/block_devices/loop3p1:",
                  "  org.freedesktop.UDisks2.Block:",
                  "    Size:                       0",
              }),
              std::nullopt);
}

TEST(MountOutputTest, DriveLettersInUse) {
    EXPECT_EQ(parse_wmic_drive_letters(read_lines(kSamples / "wmic_logicaldisk.txt")),
              (std::set<char>{'C', 'D', 'E', 'Z'}));
    // Only rows with an empty status column match; connected drives are disks.
    EXPECT_EQ(parse_net_use_letters(read_lines(kSamples / "net_use.txt")), std::set<char>{'X'});

    // The search begins at D: even when A, B and C are free, and it goes on up to Z:.
    EXPECT_EQ(first_free_drive_letter({}), "D:");
    EXPECT_EQ(first_free_drive_letter({'D', 'E', 'G'}), "F:");
    std::set<char> all;
    for (char c = 'A'; c <= 'Z'; ++c) {
        all.insert(c);
    }
    // With all 26 letters taken there is no value, so a caller has to be ready for having no drive
    // letter.
    EXPECT_EQ(first_free_drive_letter(all), std::nullopt);
    all.erase('Z');
    EXPECT_EQ(first_free_drive_letter(all), "Z:");
}

TEST(MountOutputTest, KernelExfatFromProcFilesystems) {
    const auto text = [](const char* name) {
        std::ifstream in(kSamples / name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    EXPECT_TRUE(filesystems_have_exfat(text("proc_filesystems_exfat.txt")));
    // This machine's own list: exFAT only through FUSE (fuseblk).
    EXPECT_FALSE(filesystems_have_exfat(text("proc_filesystems_fuse_only.txt")));
    // The name must follow a tab and be exactly exfat, though spaces may come after it. On the
    // next line exfatx is another name, and the exfat without a leading tab does not count.
    EXPECT_TRUE(filesystems_have_exfat("nodev\tproc\n\texfat  \n"));
    EXPECT_FALSE(filesystems_have_exfat("nodev\texfatx\nexfat\n"));
}

TEST(MountOutputTest, RefusedElevationIsToldApart) {
    // The status alone decides for 126 and 127, which pkexec uses for a dismissed dialog and a
    // missing authorisation. Status 1 is ambiguous, so the text decides: a sudo line or code -128
    // is a refusal, while a plain chmod error gives no value and remains an ordinary failure.
    const struct {
        int status;
        std::vector<std::string> lines;
        std::optional<std::string> why;
    } cases[] = {
        {126,
         {"Error executing command as another user: Request dismissed"},
         "the authentication dialog was dismissed"},
        {127,
         {"Error executing command as another user: Not authorized"},
         "not authorised (or no authentication agent could ask)"},
        {1, {"sudo: a password is required"}, "sudo refused: sudo: a password is required"},
        {1,
         {"0:86: execution error: User canceled. (-128)"},
         "the administrator prompt was cancelled"},
        {1, {"chmod: cannot access '/dev/loop9': No such file or directory"}, std::nullopt},
        {0, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_refused_elevation(c.status, c.lines), c.why) << c.status;
    }
}

TEST(MountOutputTest, DataPartitionPosition) {
    // 7000000000 bytes are 13671875 sectors of 512. The next multiple of 128 is 13671936, and the
    // partition starts one sector later, at 13671937 * 512 = 7000031744. The size is counted from
    // the root size, not from this offset: 995805696 bytes.
    EXPECT_EQ(get_start_offset(7000000000, 8000000000),
              (PartitionRange{7000031744, 8000000000 - 7000000000 - 4194304}));
    // Already on a 128-sector boundary: the very next sector.
    EXPECT_EQ(get_start_offset(6999965696, 8000000000).offset, 6999966208U);
    // 16777216 is sector 32768, a multiple of 128, so the start is sector 32769. The size is
    // 67108864 - 16777216 - 4194304 = 46137344.
    EXPECT_EQ(get_start_offset(16777216, 67108864), (PartitionRange{16777728, 46137344}));
    // Here exactly 0 bytes would be left for the data partition, and that is refused, not returned
    // as an empty range.
    EXPECT_THROW(get_start_offset(16777216, 16777216 + 4194304), std::invalid_argument);
}

TEST(MountOutputTest, DataPartitionOfTheMasterImage) {
    ScratchFolder scratch;
    const auto image = scratch.path() / "hotspot.img";
    // resize_file needs an existing file, so an empty one is made and closed first.
    std::ofstream(image).close();
    fs::resize_file(image, 8000000000);  // sparse
    // The disk size comes from the file's length, not from the blocks it uses, so the sparse file
    // gives the same numbers as 8000000000 in the test above.
    EXPECT_EQ(data_partition_range(image, 7000000000), (PartitionRange{7000031744, 995805696}));
}

// What the console tools without a --root flag decide on: any value counts,
// an empty one as none.
TEST(MountWayTest, RootModeWhenNoUdisksHoldsAValue) {
    const struct {
        std::optional<std::string> value;
        LinuxMountWay way = LinuxMountWay::udisks;
    } cases[] = {
        {std::nullopt, LinuxMountWay::udisks},
        {"", LinuxMountWay::udisks},
        {"1", LinuxMountWay::root},
        {"no", LinuxMountWay::root},
    };
    for (const auto& c : cases) {
        ScopedEnv env("NO_UDISKS", c.value);
        EXPECT_EQ(mount_way_from_environment(), c.way) << c.value.value_or("(unset)");
    }
}

// ---------------------------------------------------------------- stand-ins

// Every host tool is a stand-in that records its calls; the platform and
// the tool table are put back afterwards.
class MountStandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tools_ = host_tools();
        HostTools tools;
        tools.udisksctl = standin("udisksctl");
        tools.mkfs_exfat = standin("mkfs.exfat");
        tools.linux_mount = tools.macos_mount = standin("mount");
        tools.linux_umount = tools.macos_umount = standin("umount");
        tools.losetup = standin("losetup-is-not-used-here");
        tools.chmod = standin("chmod");
        tools.hdiutil = standin("hdiutil");
        tools.diskutil = standin("diskutil");
        tools.imdisk = standin("imdisk.exe");
        tools.imdisk_installer = scratch_.path() / "imdiskinst";
        tools.explorer = standin("explorer.exe");
        tools.rundll32 = standin("rundll32.exe");
        tools.wmic = standin("wmic");
        tools.net = standin("net");
        set_host_tools(tools);
        // install_imdisk runs rundll32 with the relative path .\imdisk.inf from inside this
        // folder, so the folder has to exist, even if empty.
        fs::create_directory(tools.imdisk_installer);
        // An empty image is enough because no real tool reads it, but it must exist: mounting a
        // missing image is refused before any tool runs.
        image_ = scratch_.write("hotspot.BUILDING.img", "");
    }
    void TearDown() override {
        set_host_tools(saved_tools_);
        set_platform(native_platform());
    }

    static std::string standin(const char* name) { return (kStandins / name).string(); }

    // The recorded calls, one tab-separated line each.
    std::vector<std::string> calls() const { return read_lines(calls_file_); }

    ScratchFolder scratch_;
    std::string calls_file_ = scratch_ / "calls.txt";
    ScopedEnv calls_env_{"STANDIN_CALLS", calls_file_};
    // No tool is set to fail at the start, whatever the outer environment says. A test that wants
    // a failure sets its own ScopedEnv, which ends before this one.
    ScopedEnv fail_env_{"STANDIN_FAIL", std::nullopt};
    std::string image_;
    RecordingLogger log_;

  private:
    HostTools saved_tools_;
};

TEST_F(MountStandinTest, LinuxDefaultFormatsThroughUdisks) {
    set_platform(Platform::on_linux);
    const PartitionRange range{16777728, 46137344};
    host_way()->format(image_, &log_, range);
    // A desktop may mount a new loop device by itself, so the unmount has to come between
    // loop-setup and mkfs.exfat. The offset and size go to loop-setup, and mkfs.exfat then sees a
    // device that is just the partition.
    EXPECT_THAT(
        calls(),
        ElementsAre("udisksctl\tloop-setup\t--offset\t16777728\t--size\t46137344\t--file\t" +
                        image_ + "\t--no-user-interaction",
                    "udisksctl\tunmount\t--block-device\t/dev/loop7\t--no-user-interaction",
                    "mkfs.exfat\t-n\tHSPOT_DATA\t/dev/loop7",
                    "udisksctl\tloop-delete\t--block-device\t/dev/loop7\t"
                    "--no-user-interaction"));

    // A failed format still gives the loop device back.
    fs::remove(calls_file_);
    ScopedEnv fail("STANDIN_FAIL", "mkfs.exfat");
    EXPECT_THROW(host_way()->format(image_, &log_, range), CheckCallException);
    // The same four steps as in a good run: mkfs.exfat fails as the third, and loop-delete still
    // follows.
    ASSERT_EQ(calls().size(), 4U);
    EXPECT_THAT(calls().back(), HasSubstr("loop-delete"));
}

TEST_F(MountStandinTest, LinuxDefaultMountOutcomes) {
    set_platform(Platform::on_linux);
    const struct {
        const char* answer = nullptr;
        std::optional<std::string> mount_point;
    } cases[] = {
        {"mounted", "/media/user/HSPOT_DATA"},
        {"mounted-dot", "/media/user/HSPOT_DATA"},
        {"already", "/run/media/user/HSPOT_DATA"},
        {"refused", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(calls_file_);
        ScopedEnv answer("UDISKSCTL_MOUNT", c.answer);
        // Another device than the /dev/loop7 of the format test, so a name fixed in the code
        // instead of read from the answer would show.
        ScopedEnv loop("UDISKSCTL_LOOP", "/dev/loop3");
        if (c.mount_point) {
            const auto mounted = host_way()->mount(image_, &log_, PartitionRange{1024, 2048});
            EXPECT_EQ(mounted.mount_point, *c.mount_point) << c.answer;
            EXPECT_EQ(mounted.device, "/dev/loop3");
            // loop-setup and mount, and nothing after them. This also holds for "already", where
            // the existing mount is taken over and the loop device must not be deleted.
            EXPECT_EQ(calls().size(), 2U) << c.answer;
        } else {
            // Written out instead of EXPECT_THROW because the message has to name the device. The
            // calls below then show that the loop device was given back before the error came out.
            try {
                host_way()->mount(image_, &log_, PartitionRange{1024, 2048});
                ADD_FAILURE() << "no error for " << c.answer;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "failed to mount /dev/loop3");
            }
            EXPECT_THAT(calls(), ElementsAre(HasSubstr("loop-setup"),
                                             "udisksctl\tmount\t--block-device\t/dev/loop3\t"
                                             "--no-user-interaction",
                                             "udisksctl\tloop-delete\t--block-device\t/dev/loop3\t"
                                             "--no-user-interaction"));
        }
    }
    // Unmounting a UDisks2 mount leaves its folder to UDisks2.
    fs::remove(calls_file_);
    host_way()->unmount("/media/user/HSPOT_DATA", "/dev/loop3", &log_);
    EXPECT_THAT(calls(), ElementsAre(HasSubstr("udisksctl\tunmount"), HasSubstr("loop-delete")));
}

// The pause a way is made with comes before the unmount's first tool call,
// so the system has let go of the device by then.
TEST_F(MountStandinTest, LinuxUnmountWaitsThePauseItWasMadeWith) {
    set_platform(Platform::on_linux);
    constexpr auto kPause = std::chrono::milliseconds(300);
    const auto access = data_partition_access(LinuxMountWay::udisks, kPause);
    const auto start = std::chrono::steady_clock::now();
    // Without a mount point there is nothing to unmount, so loop-delete is the only call; the
    // pause still comes before it.
    access->unmount(std::nullopt, "/dev/loop3", &log_);
    // Only a lower bound is checked, since a busy machine may take longer. steady_clock does not
    // jump when the system time is set.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kPause);
    EXPECT_THAT(calls(),
                ElementsAre(HasSubstr("udisksctl\tloop-delete\t--block-device\t/dev/loop3")));
}

TEST_F(MountStandinTest, NextLoopDeviceFromUdisksDump) {
    set_platform(Platform::on_linux);
    EXPECT_EQ(host_way()->guess_next_device(&log_), "/dev/loop5");
    EXPECT_THAT(calls(), ElementsAre("udisksctl\tdump"));

    // The part after the colon limits the failure to one subcommand of udisksctl. Guessing a
    // device then gives no value and logs an error, but does not throw.
    ScopedEnv fail("STANDIN_FAIL", "udisksctl:dump");
    EXPECT_EQ(host_way()->guess_next_device(&log_), std::nullopt);
    EXPECT_THAT(log_.texts("err"), ElementsAre(HasSubstr("failed")));
}

TEST_F(MountStandinTest, MissingImageIsNamedAndNothingRuns) {
    for (const char* host : {"linux", "darwin", "win32"}) {
        set_platform(platform_from_name(host));
        const auto missing = scratch_ / "gone.img";
        try {
            host_way()->mount(missing, &log_, PartitionRange{1024, 2048});
            ADD_FAILURE() << "no error on " << host;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(missing)) << host;
        }
    }
    // The recorded calls would be in this file; that it is missing shows that on all three
    // platforms the image is checked before the first tool is started.
    EXPECT_FALSE(fs::exists(calls_file_));
}

TEST_F(MountStandinTest, MacosAttachesEraseAndMountsSliceThree) {
    set_platform(Platform::on_darwin);
    // No range is needed: hdiutil attaches the whole image, and the third partition appears as
    // /dev/disk4s3. Erasing and mounting name that slice, while the detach names the whole disk,
    // /dev/disk4.
    host_way()->format(image_, &log_, std::nullopt);
    EXPECT_THAT(calls(), ElementsAre("hdiutil\tattach\t-nomount\t" + image_,
                                     "diskutil\teraseVolume\texfat\tHSPOT_DATA\t/dev/disk4s3",
                                     "hdiutil\tdetach\t/dev/disk4"));

    fs::remove(calls_file_);
    const auto mounted = host_way()->mount(image_, &log_, std::nullopt);
    EXPECT_EQ(mounted.device, "/dev/disk4");
    // On macOS the mount makes its own folder, and the unmount has to remove it again.
    EXPECT_TRUE(fs::is_directory(mounted.mount_point));
    host_way()->unmount(mounted.mount_point, mounted.device, &log_);
    EXPECT_FALSE(fs::exists(mounted.mount_point));
    EXPECT_THAT(calls(),
                ElementsAre(HasSubstr("hdiutil\tattach"),
                            "mount\t-t\texfat\t/dev/disk4s3\t" + mounted.mount_point,
                            "umount\t" + mounted.mount_point, "hdiutil\tdetach\t/dev/disk4"));

    // A refused mount leaves no folder and no attached image behind.
    fs::remove(calls_file_);
    ScopedEnv fail("STANDIN_FAIL", "mount");
    EXPECT_THROW(host_way()->mount(image_, &log_, std::nullopt), CheckCallException);
    const auto recorded = calls();
    // Attach, the failing mount, umount and detach. The count is asserted because the lines below
    // index into the list.
    ASSERT_EQ(recorded.size(), 4U);
    // The failed mount returned nothing, so its folder is taken from the recorded call, where it
    // is the last tab-separated argument.
    const std::string folder = recorded[1].substr(recorded[1].rfind('\t') + 1);
    EXPECT_EQ(recorded[2], "umount\t" + folder);
    EXPECT_EQ(recorded[3], "hdiutil\tdetach\t/dev/disk4");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(MountStandinTest, WindowsImdiskOnAFreeDriveLetter) {
    set_platform(Platform::on_win32);
    host_way()->format(image_, &log_, std::nullopt);
    EXPECT_THAT(
        calls(),
        ElementsAre("wmic\tlogicaldisk\tget\tcaption", "net\tuse",
                    "imdisk.exe\t-a\t-f\t" + image_ +
                        "\t-o\trw\t-t\tfile\t-v\t3\t-p\t/fs:exfat /V:HSPOT_DATA /q /y\t-m\tF:",
                    "imdisk.exe\t-D\t-m\tF:"));
    EXPECT_THAT(log_.texts("std"), ::testing::Contains("ImDisk already present."));

    fs::remove(calls_file_);
    const auto mounted = host_way()->mount(image_, &log_, std::nullopt);
    // The mount point is the root of the drive with its backslash, while the device is the bare
    // letter that imdisk takes after -m.
    EXPECT_EQ(mounted.mount_point, "F:\\");
    EXPECT_EQ(mounted.device, "F:");
    // Only the last call is compared, because the mount looks for a free letter again before it
    // attaches.
    EXPECT_EQ(calls().back(),
              "imdisk.exe\t-a\t-f\t" + image_ + "\t-o\trw\t-t\tfile\t-v\t3\t-m\tF:");

    set_platform(Platform::on_linux);
    // Drive letters exist only on Windows, so asking for one elsewhere is a caller's mistake and
    // no search is made.
    EXPECT_THROW(get_avail_drive_letter(&log_), std::logic_error);
}

TEST_F(MountStandinTest, WindowsImdiskInstallation) {
    set_platform(Platform::on_win32);
    HostTools tools = host_tools();
    tools.imdisk = scratch_ / "System32-imdisk.exe";  // not installed yet
    set_host_tools(tools);
    ScopedEnv target("IMDISK_INSTALL_TARGET", tools.imdisk);
    // The current folder belongs to the whole process. The installation changes it to the
    // installer folder, as the second recorded line shows, and has to change it back.
    const auto before = fs::current_path();

    install_imdisk(&log_);
    EXPECT_THAT(calls(),
                ElementsAre("rundll32.exe\tsetupapi.dll,InstallHinfSection\tDefaultInstall\t132\t"
                            ".\\imdisk.inf",
                            tools.imdisk_installer.string(), "net\tstart\timdsksvc",
                            "net\tstart\tawealloc", "net\tstart\timdisk"));
    EXPECT_EQ(fs::current_path(), before);

    // The two ways to fail give different messages. When services fail, all three are still tried
    // and the failed ones are collected: with awealloc and imdisk failing, both names stand in one
    // message. The comparison is exact, down to the two spaces before the names.
    const struct {
        const char* fail;
        const char* net_fail;
        const char* message;
    } failures[] = {
        {"rundll32.exe", "",
         "Unable to install ImDisk driver. Please install manually from the File menu."},
        {"", "awealloc imdisk",
         "ImDisk installed but some service/driver failed to start:  awealloc imdisk.\n"
         "Please install manually from the File menu."},
    };
    for (const auto& f : failures) {
        ScopedEnv fail("STANDIN_FAIL", f.fail);
        ScopedEnv net("NET_START_FAIL", f.net_fail);
        try {
            install_imdisk(&log_, true);
            ADD_FAILURE() << "no error for " << f.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), f.message);
        }
        // The current folder must be restored when the installation throws as well.
        EXPECT_EQ(fs::current_path(), before);
    }
    // A rundll32 that cannot even start counts as a failed installation.
    tools.rundll32 = scratch_ / "no-rundll32.exe";
    set_host_tools(tools);
    EXPECT_THROW(install_imdisk(&log_, true), std::runtime_error);
}

TEST_F(MountStandinTest, WindowsPathsAndExplorer) {
    {
        // default_host_tools reads SystemRoot at the time of the call. The table is only compared
        // and not installed, and the variable is gone again before Explorer is started below.
        ScopedEnv root("SystemRoot", "D:\\WinNT");
        const auto tools = default_host_tools();
        EXPECT_EQ(tools.imdisk, "D:\\WinNT\\System32\\imdisk.exe");
        EXPECT_EQ(tools.explorer, "D:\\WinNT\\explorer.exe");
        // The installer comes with the program's own data, so its path does not depend on
        // SystemRoot.
        EXPECT_EQ(tools.imdisk_installer, settings().data_dir / "imdiskinst");
    }
    set_platform(Platform::on_win32);
    open_explorer_for_imdisk(&log_);
    // Started detached: wait for it to have recorded its call.
    for (int i = 0; i < 100 && calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string installer = (host_tools().imdisk_installer / "install.cmd").string();
    // The path is built with this host's slashes, but Explorer is given backslashes, so the
    // expected text is converted in the same way.
    std::replace(installer.begin(), installer.end(), '/', '\\');
    EXPECT_THAT(calls(), ElementsAre("explorer.exe\t/select,\t" + installer));
}

// ---------------------------------------------------------------- permissions

// Elevation stand-ins first on PATH run the real chmod, or refuse.
class MountPermissionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tools_ = host_tools();
        HostTools tools = saved_tools_;
        // A bare name is looked up on PATH. The scripts folder comes first there but has no chmod
        // of its own, so the real one is found.
        tools.chmod = "chmod";
        set_host_tools(tools);
        set_platform(Platform::on_linux);
        file_ = scratch_.write("loop-device", "");
        // 0640 gives others no rights, so the added o+rw is plain to see as 0646.
        fs::permissions(file_, fs::perms(0640));
    }
    void TearDown() override { set_host_tools(saved_tools_); }

    // Writing the same tool again replaces its script, so a test can change the answer halfway
    // through.
    void elevation(const char* tool, const std::string& script) {
        bin_.write(tool, "#!/bin/sh\n" + script + "\n", true);
    }
    unsigned mode() const {
        struct stat info {};
        ::stat(file_.c_str(), &info);
        // The mask drops the file type and keeps the permission, set-id and sticky bits.
        return info.st_mode & 07777;
    }

    ScratchFolder scratch_;
    ScratchFolder bin_;
    // Needs bin_, so it stands below it. The old PATH is kept behind the new folder: a script here
    // wins over an installed tool of the same name, and everything else is still found.
    ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
    std::string file_;
    RecordingLogger window_;

  private:
    HostTools saved_tools_;
};

TEST_F(MountPermissionTest, AllowThenRestore) {
    // This pkexec simply runs the rest of its command line as the current user. That is enough,
    // because the test owns the file and may change its mode.
    elevation("pkexec", "exec \"$@\"");
    EXPECT_TRUE(can_write_on(file_));
    EXPECT_FALSE(can_write_on(scratch_ / "missing"));

    // The old mode comes back as four octal digits in text, the form restore_mode passes on to
    // chmod. A caller must keep it to undo the change.
    EXPECT_EQ(allow_write_on(file_, &window_), "0640");
    EXPECT_EQ(mode(), 0646U);
    restore_mode(file_, "0640", &window_);
    EXPECT_EQ(mode(), 0640U);
    EXPECT_THAT(window_.texts("std"),
                ElementsAre("Call: ['pkexec', 'chmod', '-v', 'o+rw', '" + file_ + "']",
                            "Call: ['pkexec', 'chmod', '-v', '0640', '" + file_ + "']"));
}

TEST_F(MountPermissionTest, RefusedElevationSaysSo) {
    elevation("pkexec",
              "echo 'Error executing command as another user: Request dismissed'\nexit 126");
    elevation("sudo",
              "echo 'sudo: a terminal is required to read the password' >&2\n"
              "echo 'sudo: a password is required' >&2\nexit 1");
    try {
        allow_write_on(file_, &window_);
        ADD_FAILURE() << "no error";
    } catch (const CheckCallException& e) {
        EXPECT_THAT(e.what(), HasSubstr("the authentication dialog was dismissed"));
    }
    // No output this time, so the reason has to come from the exit status alone.
    elevation("pkexec", "exit 127");
    // EXPECT_THROW checks only the type. The inner catch looks at the message and throws again, so
    // the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                restore_mode(file_, "0600", &window_);
            } catch (const CheckCallException& e) {
                EXPECT_THAT(e.what(), HasSubstr("not authorised"));
                throw;
            }
        },
        CheckCallException);

    std::ostringstream console_out;
    // The logger decides which tool is asked: with the recording logger above it was pkexec, with
    // a CLILogger it is sudo.
    CLILogger console(console_out);
    try {
        allow_write_on(file_, &console);
        ADD_FAILURE() << "no error";
    } catch (const CheckCallException& e) {
        // sudo wrote two lines, both to its error output; the first of them is the one quoted as
        // the reason.
        EXPECT_THAT(e.what(), HasSubstr("sudo refused: sudo: a terminal is required"));
    }
    // None of the three refused calls may leave the mode changed.
    EXPECT_EQ(mode(), 0640U);
}

}  // namespace
}  // namespace hotspot
