// The SD-card flasher program, run as a process on files and loop devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::LoopDevice;
using testing::ScratchFolder;

// The shift is done in int and then widened, so products such as 8 * kMiB are computed in 64 bits.
constexpr std::uint64_t kMiB = 1 << 20;

// Puts the flasher's path in front of the given arguments and runs it as a child process, so the
// tests see only what a user would: exit status, standard output and standard error.
testing::ProgramResult flash(const std::vector<std::string>& args) {
    std::vector<std::string> command{HOTSPOT_FLASHER};
    command.insert(command.end(), args.begin(), args.end());
    return testing::run_program(command);
}

class FlasherTest : public ::testing::Test {
  protected:
    // A skip raised here keeps the test body from running at all. It covers the plain-file cases
    // too, because they share test bodies with the loop-device ones.
    void SetUp() override {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices need root";
        }
    }
    // Being a fixture member, this outlives every local of a test body, so loop devices and mounts
    // built on files inside it are destroyed before the folder is.
    ScratchFolder scratch_;
};

enum class Target { file, loop_device, tmpfs_file };

// Sizes around the block and head boundaries: a partial last block, an image
// smaller than the first MiB (written last), one that fills it exactly. A
// file on tmpfs takes no direct I/O: the page cache path is used there.
TEST_F(FlasherTest, WritesFilesAndLoopDevicesByteForByte) {
    struct Case {
        std::uint64_t image_size;
        Target target;
    };
    for (const Case c :
         {Case{3 * kMiB + 1234, Target::file}, Case{3 * kMiB + 1234, Target::loop_device},
          Case{1000, Target::loop_device}, Case{kMiB, Target::file},
          Case{kMiB + 512, Target::tmpfs_file}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.image_size << " bytes on target kind " << static_cast<int>(c.target));
        const std::string image = scratch_ / "image.img";
        const std::string data = testing::random_bytes(c.image_size);
        testing::write_bytes(image, data);
        std::string card = scratch_ / "card";
        // This file lies outside the scratch folder, whose name is borrowed to keep the path
        // distinct. The folder's own cleanup does not reach it, hence RemoveFile below.
        if (c.target == Target::tmpfs_file) {
            card = "/dev/shm/" + scratch_.path().filename().string();
        }
        struct RemoveFile {
            std::string path;
            ~RemoveFile() { std::filesystem::remove(path); }
        } remove_card{card};
        // What the target held before: all of it beyond the image must stay.
        testing::write_bytes(card, std::string(8 * kMiB, '\xab'));
        // Declared after remove_card, so it is destroyed first: the loop device object is gone
        // before its backing file is removed.
        std::optional<LoopDevice> loop;
        if (c.target == Target::loop_device) {
            loop.emplace(card);
        }
        const std::string target = loop ? loop->path() : card;

        const auto result = flash({"-c", "-y", "-u", "-d", target, image});

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, AllOf(HasSubstr("Flashing ["), HasSubstr("] 100%"),
                                      HasSubstr("Validating ["), HasSubstr("Done: ")));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(testing::read_bytes(target, 0, c.image_size) == data);
        // With the 1000-byte image and 512-byte sectors, bytes 1000 to 1023 share the image's last
        // sector and must still read 0xab, as must the rest up to 8 MiB.
        EXPECT_TRUE(testing::read_bytes(target, c.image_size, 8 * kMiB) ==
                    std::string(8 * kMiB - c.image_size, '\xab'));
    }
}

TEST_F(FlasherTest, RefusesTargetsItCannotUseAndLeavesThemUntouched) {
    const std::string image = scratch_ / "image.img";
    // At 2 MiB the image exceeds the 1 MiB target but fits the 4 MiB file and the 32 MiB
    // partition, so the refusals of those two cannot come from size.
    testing::write_bytes(image, testing::random_bytes(2 * kMiB));
    const std::string small_file = scratch_ / "small";
    testing::write_bytes(small_file, std::string(kMiB, 'x'));
    const std::string big_file = scratch_ / "big";
    testing::write_bytes(big_file, std::string(4 * kMiB, 'x'));
    LoopDevice small_loop(small_file);

    const std::string mounted_file = scratch_ / "mounted";
    testing::make_sparse_file(mounted_file, 64 * kMiB);
    // Order matters from here: the partition must exist before it is formatted, and be formatted
    // before it is mounted. Destruction runs in reverse, the mount before its device.
    LoopDevice mounted(mounted_file);
    testing::partition(mounted.path(), "label: dos\n,32M,7\n");
    testing::run_checked({"mkfs.exfat", mounted.partition_path(1)});
    testing::Mount mount(mounted.partition_path(1), scratch_.path() / "mnt");
    // Taken after partitioning, this first sector holds the DOS partition table, which the refused
    // writes must leave as it is.
    const std::string mounted_table = testing::read_bytes(mounted.path(), 0, 512);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The target is second to last in each argument list and the image last; the trace below
    // relies on that. The whole-disk case expects the message to name the mounted partition,
    // although the disk itself is not what is mounted.
    const std::vector<Case> cases = {
        {{"-c", "-y", "-d", small_file, image}, "small is too small for the image"},
        {{"-c", "-y", "-d", small_loop.path(), image}, "is too small for the image"},
        {{"-c", "-y", "-d", mounted.path(), image},
         mounted.path() + " is mounted (" + mounted.partition_path(1)},
        {{"-c", "-y", "-d", mounted.partition_path(1), image}, "is mounted"},
        {{"-c", "-y", "-d", scratch_ / "missing", image}, "No such file or directory"},
        {{"-c", "-y", "-d", scratch_.path().string(), image},
         "is neither a block device nor a file"},
        {{"-c", "-y", "-d", big_file, scratch_ / "no-image"}, "Cannot read the image"},
        // No terminal to confirm on.
        {{"-c", "-d", big_file, image}, "Refusing to write without a confirmation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(c.args.size() - 2));
        const auto result = flash(c.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr(c.message));
    }
    // Both reads ask for 1 MiB more than the file should hold, so a file that grew fails as well
    // as one whose bytes changed. Checking once after the loop covers the loop-device case too,
    // since small_loop is backed by small_file.
    EXPECT_TRUE(testing::read_bytes(small_file, 0, 2 * kMiB) == std::string(kMiB, 'x'));
    EXPECT_TRUE(testing::read_bytes(big_file, 0, 5 * kMiB) == std::string(4 * kMiB, 'x'));
    EXPECT_EQ(testing::read_bytes(mounted.path(), 0, 512), mounted_table);
}

}  // namespace
}  // namespace hotspot
