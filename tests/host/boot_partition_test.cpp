// The boot partition of real images made here (sfdisk, mkfs.vfat, mkfs.ext4
// on sparse files), written through the real mtools and read back through
// tools the module does not use.
#include "host/boot_partition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host/mount.hpp"
#include "support/boot_images.hpp"
#include "support/card_fixtures.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/platform.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// The middle of the refusal message: the image's path and a space come before it, and the
// particular reason follows the open parenthesis.
constexpr std::string_view kRefusal = "has no FAT boot partition: is it a Raspberry Pi OS image? (";

// The host tools and the platform are settings of the whole process. Each test runs with the
// default tools on Linux, and TearDown puts back what was there before, so that other tests in the
// same program are not affected.
class BootPartitionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_tools_ = host_tools();
        set_host_tools(default_host_tools());
        saved_platform_ = set_platform(Platform::on_linux);
    }
    void TearDown() override {
        set_host_tools(saved_tools_);
        set_platform(saved_platform_);
    }

    // Text over several clusters, so that a replacement must free some.
    static std::string long_text(std::size_t size) {
        std::string text;
        while (text.size() < size) {
            text += fmt::format("line {} of an earlier file\n", text.size());
        }
        return text;
    }

    ScratchFolder scratch_;
    HostTools saved_tools_;
    Platform saved_platform_ = Platform::on_linux;
};

TEST_F(BootPartitionTest, WrittenFilesReadBackThroughAnotherFatReader) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a loop device needs root";
    }
    const auto image = make_boot_image(scratch_.path());
    // Three sizes matter here: an empty file, which needs no cluster, a short one, and one long
    // enough to span several clusters.
    const BootFiles files = {
        {"ssh", ""}, {"userconf.txt", "quarn:$6$salt$hash\n"}, {"notes.txt", long_text(9000)}};
    RecordingLogger logger;
    write_boot_files(image, files, &logger);

    const BootPartitionDevice partition(image, 1048576);
    const auto check = partition.check();
    // A readable file is not enough: the file system as a whole must also pass the check, whose
    // output is shown if it fails.
    EXPECT_EQ(check.status, 0) << ::testing::PrintToString(check.lines);
    fs::create_directory(scratch_.path() / "out");
    EXPECT_EQ(partition.files(scratch_.path() / "out"), files);

    EXPECT_THAT(list_boot_files(image, nullptr),
                UnorderedElementsAre("ssh", "userconf.txt", "notes.txt"));
    // The file was written in lower case, so this shows that the lookup ignores case, as FAT does.
    EXPECT_THAT(read_boot_file(image, "USERCONF.TXT", nullptr), Optional(files.at("userconf.txt")));
    // An empty file gives an empty string, while a file that is not there gives nullopt. Callers
    // can tell the two apart.
    EXPECT_THAT(read_boot_file(image, "ssh", nullptr), Optional(std::string()));
    EXPECT_EQ(read_boot_file(image, "cmdline.txt", nullptr), std::nullopt);
    // The tools' own output is logged, and it must not carry the contents of the files that were
    // written.
    for (const auto& line : logger.texts("raw_std")) {
        EXPECT_THAT(line, Not(HasSubstr("$6$salt$hash")));
    }
}

TEST_F(BootPartitionTest, ReplacesAFileOfTheSameNameWhateverItsCase) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a loop device needs root";
    }
    const auto image = make_boot_image(scratch_.path());
    // The first file is over 12000 bytes and its replacement only 18. The clusters of the old one
    // must be freed, and the differing case must not lead to a second entry.
    write_boot_files(image, {{"USERCONF.TXT", long_text(12000)}}, nullptr);
    write_boot_files(image, {{"userconf.txt", "quarn:$6$new$hash\n"}}, nullptr);

    const BootPartitionDevice partition(image, 1048576);
    // Lost clusters of the longer file would show here.
    const auto check = partition.check();
    EXPECT_EQ(check.status, 0) << ::testing::PrintToString(check.lines);
    fs::create_directory(scratch_.path() / "out");
    const auto files = partition.files(scratch_.path() / "out");
    ASSERT_EQ(files.size(), 1U) << ::testing::PrintToString(files);
    EXPECT_EQ(files.begin()->second, "quarn:$6$new$hash\n");
}

TEST_F(BootPartitionTest, FindsTheBootPartitionOfCurrentAndOldLayouts) {
    struct Case {
        const char* name;
        BootImageLayout layout;
        std::uint8_t type;
        std::string label;
    };
    // The layout gives the partition type as sfdisk takes it, in hex without a prefix, so "c" must
    // come back as 0x0c. Sizes are in sectors of 512 bytes: 131072 of them are 64 MiB and 1048576
    // are 512 MiB.
    const std::vector<Case> cases = {
        {"current: FAT32, bootfs", {"c", "fat32", "bootfs", 1048576}, 0x0c, "bootfs"},
        {"old: FAT16, boot", {"e", "fat16", "boot", 131072}, 0x0e, "boot"},
        {"FAT32 without a label", {"b", "fat32", "", 1048576}, 0x0b, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = make_boot_image(scratch_.path(), c.layout);
        const auto partition = find_boot_partition(image);
        EXPECT_EQ(partition.offset, kBootStartSector * 512);
        EXPECT_EQ(partition.size, c.layout.sectors * 512);
        EXPECT_EQ(partition.type, c.type);
        EXPECT_EQ(partition.label, c.label);
        EXPECT_EQ(boot_partition_label(image), c.label);
        // Finding the partition is not proof that it can be used, so a file also makes the round
        // trip on each layout.
        write_boot_files(image, {{"ssh", "on\n"}}, nullptr);
        EXPECT_THAT(read_boot_file(image, "ssh", nullptr), Optional(std::string("on\n")));
    }
}

TEST_F(BootPartitionTest, RefusesWhatHasNoFatPartitionOneAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<fs::path()> make;
        std::string why;
    };
    const auto folder = scratch_.path();
    // Each image is made by a function called when its turn comes, as the cases share one folder.
    // The text file is 600 bytes long so that it has a full first sector, and is refused for the
    // missing signature and not for being short.
    const std::vector<Case> cases = {
        {"partition 1 is ext4",
         [&] {
             return make_boot_image(folder, {"83", "ext4", "", 131072});
         },
         "partition 1 is of type 0x83"},
        {"a FAT type over ext4",
         [&] {
             // Here the partition table alone would pass. The refusal must come from looking at
             // the partition's first sector, which ext4 does not use.
             return make_boot_image(folder, {"c", "ext4", "", 131072});
         },
         "partition 1 is not FAT: its first sector starts with no jump to boot code"},
        {"a file that is no image",
         [&] { return fs::path(scratch_.write("notes.txt", std::string(600, 'x'))); },
         "no DOS partition table (boot signature missing)"},
        {"only a partition 2",
         [&] {
             auto image = make_boot_image(folder);
             // sfdisk takes the partition number from the end of the device name, so "plain.img2"
             // leaves entry 1 of the table empty.
             run_sfdisk(image,
                        "label: dos\nunit: sectors\n\nplain.img2 : start=16384, size=1048576, "
                        "type=83\n");
             return image;
         },
         "its partition table has no partition 1"},
        {"cut inside partition 1",
         [&] {
             auto image = make_boot_image(folder);
             // The table still describes the full partition: 16384 + 1048576 = 1064960 sectors,
             // times 512 is 545259520 bytes. The file now ends at 314572800, but its table and the
             // partition's first sector are still there, so only the comparison with the file's
             // length can find this.
             fs::resize_file(image, std::uintmax_t{300} * 1048576);
             return image;
         },
         "partition 1 ends at byte 545259520, past the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = c.make();
        // Runs a call that must throw and checks that the message holds both the image's path with
        // the general refusal and the reason of this case. An exception that is not a
        // runtime_error passes through and fails the test.
        const auto refused = [&](const std::function<void()>& call) {
            try {
                call();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), HasSubstr(image.string() + " " + std::string(kRefusal)));
                EXPECT_THAT(e.what(), HasSubstr(c.why));
            }
        };
        refused([&] { find_boot_partition(image); });
        RecordingLogger logger;
        refused([&] { write_boot_files(image, {{"ssh", ""}}, &logger); });
        // The refusal must come before the first tool is run, so that an image that is not
        // understood is never written to.
        EXPECT_THAT(logger.entries(), IsEmpty()) << "a tool ran on a refused image";
    }
    // A missing file gets its own message, so that a mistyped path is not reported as a wrong kind
    // of image.
    try {
        find_boot_partition(folder / "missing.img");
        FAIL() << "a missing image was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(),
                    HasSubstr("Image file not found: " + (folder / "missing.img").string()));
    }
}

TEST_F(BootPartitionTest, BootSectorCheckNamesWhatIsWrong) {
    const auto image = make_boot_image(scratch_.path());
    const std::string real = read_bytes(image, kBootStartSector * 512, 512);
    EXPECT_EQ(parse_fat_boot_sector(real).label, "bootfs");
    EXPECT_TRUE(parse_fat_boot_sector(real).fat32);
    struct Case {
        std::size_t at;
        char byte;
        std::string why;
    };
    // Each case damages one byte of the FAT header. Bytes 11 and 12 hold the bytes per sector, low
    // byte first, so 0x03 in byte 12 turns 0x0200 (512) into 0x0300 (768). Byte 13 must be a power
    // of two, byte 16 counts the FATs, and byte 511 is the second half of the boot signature.
    const std::vector<Case> cases = {
        {0, '\0', "no jump to boot code"},     {12, '\x03', "768 bytes per sector"},
        {13, '\x03', "3 sectors per cluster"}, {16, '\0', "no reserved sector or no FAT"},
        {511, '\0', "no boot signature"},
    };
    for (const auto& c : cases) {
        // A fresh copy each time, so that no case sees the damage of the one before.
        std::string sector = real;
        sector[c.at] = c.byte;
        try {
            parse_fat_boot_sector(sector);
            ADD_FAILURE() << "byte " << c.at << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.why)) << "byte " << c.at;
        }
    }
}

TEST_F(BootPartitionTest, RefusesNamesOutsideTheRootFolderAndFoldersInTheWay) {
    const auto image = make_boot_image(scratch_.path());
    // A slash or ".." would lead out of the root folder, and the colon, the question mark and
    // control characters are not allowed in FAT names. Reading refuses the same names as writing.
    for (const char* name : {"", "..", "overlays/x.dtbo", "a:b", "tab\tname", "what?"}) {
        EXPECT_THROW(write_boot_files(image, {{name, "x"}}, nullptr), std::invalid_argument)
            << name;
        EXPECT_THROW(read_boot_file(image, name, nullptr), std::invalid_argument) << name;
    }
    // With mtools, "@@" and a byte offset after the image's name select the partition inside it.
    // The folder is made with a capital letter to show that the clash below is found whatever the
    // case.
    subprocess_pretty_check_call(
        {"mmd", "-i", image.string() + "@@" + std::to_string(kBootStartSector * 512), "::Overlays"},
        nullptr);
    try {
        write_boot_files(image, {{"overlays", "x"}}, nullptr);
        FAIL() << "a file was copied onto a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("holds a folder named overlays"));
    }
    // The folder is still there and nothing was added beside it. Folders are listed with a slash
    // at the end.
    EXPECT_THAT(list_boot_files(image, nullptr), ElementsAre("Overlays/"));
}

}  // namespace
}  // namespace hotspot::testing
