// The SD-card flasher program, run as a process on files and loop devices.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/card_fixtures.hpp"
#include "support/fake_card.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::LoopDevice;
using ::testing::Not;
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

// A sparse image holding an exFAT partition with a file: only its data is
// written, and its holes read as zeros on a card full of stale bytes, so the
// file system on the card is clean and holds the file. A file target gets
// the image's holes as holes.
TEST_F(FlasherTest, ASparseImageOnACardOfStaleBytesReadsBackAsTheImageEverywhere) {
    constexpr std::uint64_t kImage = 64 * kMiB;
    constexpr std::uint64_t kCard = 96 * kMiB;
    const std::string image = scratch_ / "image.img";
    const std::string content = testing::random_bytes(3 * kMiB, 11);
    testing::make_sparse_file(image, kImage);
    {
        LoopDevice loop(image);
        testing::partition(loop.path(), "label: dos\nstart=2048,type=7\n");
        testing::run_checked({"mkfs.exfat", loop.partition_path(1)});
        testing::Mount mount(loop.partition_path(1), scratch_.path() / "made");
        testing::write_bytes(scratch_.path() / "made" / "lesson.bin", content);
    }
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    ASSERT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16 * kMiB)
        << "the image is not sparse";
    const std::string whole_image = testing::read_bytes(image, 0, kImage);

    const std::string stale = testing::random_bytes(kCard, 5);
    const std::string card_file = scratch_ / "card";
    testing::write_bytes(card_file, stale);
    const std::string file_target = scratch_ / "file-card";
    testing::write_bytes(file_target, stale);
    {
        LoopDevice card(card_file);
        const auto result = flash({"-c", "-y", "-d", card.path(), "-d", file_target, image});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("of data) onto"));
        for (const std::string& target : {card.path(), file_target}) {
            SCOPED_TRACE(target);
            EXPECT_TRUE(testing::read_bytes(target, 0, kImage) == whole_image);
            EXPECT_TRUE(testing::read_bytes(target, kImage, kCard) == stale.substr(kImage));
        }
        testing::run_checked({"partx", "--update", card.path()});
        testing::run_checked({"fsck.exfat", "-n", card.partition_path(1)});
        testing::Mount mount(card.partition_path(1), scratch_.path() / "written");
        EXPECT_TRUE(testing::read_bytes(scratch_.path() / "written" / "lesson.bin", 0,
                                        content.size()) == content);
    }
    ASSERT_EQ(::stat(file_target.c_str(), &st), 0);
    // The image's data and the stale bytes beyond it, nothing of its holes.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, (kCard - kImage) + 16 * kMiB);
}

// One image onto four targets: a loop device, a plain file, a card that runs
// out of room half-way (a loop device over a full tmpfs) and one too small.
// The two that fail say why and stop neither of the others.
TEST_F(FlasherTest, SeveralCardsAtOnceAndAFailingOneStopsNoOther) {
    const std::string image = scratch_ / "image.img";
    const std::string data = testing::random_bytes(12 * kMiB + 100, 3);
    testing::write_bytes(image, data);
    const std::string good_file = scratch_ / "good";
    testing::write_bytes(good_file, std::string(16 * kMiB, 'x'));
    const std::string file_target = scratch_ / "file-card";
    testing::write_bytes(file_target, std::string(13 * kMiB, 'y'));
    const std::string small_file = scratch_ / "small";
    testing::make_sparse_file(small_file, 8 * kMiB);
    const auto tight = scratch_.path() / "tight";
    std::filesystem::create_directory(tight);
    testing::run_checked({"mount", "-t", "tmpfs", "-o", "size=4M", "tmpfs", tight.string()});
    struct Unmount {
        std::string path;
        ~Unmount() { testing::run_checked({"umount", path}); }
    } unmount{tight.string()};
    testing::make_sparse_file(tight / "card", 16 * kMiB);
    std::optional<LoopDevice> good(good_file);
    std::optional<LoopDevice> full(tight / "card");
    std::optional<LoopDevice> small(small_file);

    const auto result = flash({"-c", "-y", "-d", good->path(), "-d", full->path(), "-d",
                               file_target, "-d", small->path(), image});

    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(
        result.out,
        AllOf(HasSubstr("Done: " + image + " written onto " + good->path() + " and validated in "),
              HasSubstr("Done: " + image + " written onto " + file_target + " and validated in ")));
    EXPECT_THAT(result.err,
                AllOf(HasSubstr("Error: Cannot write to " + full->path()),
                      HasSubstr("Error: " + small->path() + " is too small for the image")));
    EXPECT_TRUE(testing::read_bytes(good->path(), 0, data.size()) == data);
    EXPECT_TRUE(testing::read_bytes(file_target, 0, 13 * kMiB) ==
                data + std::string(13 * kMiB - data.size(), 'y'));
    full.reset();  // before the tmpfs goes
}

// Stopped in the middle, every card is left without a partition table: its
// first MiB was zeroed first and is written last.
TEST_F(FlasherTest, AStopLeavesEveryCardWithoutAPartitionTable) {
    const std::string image = scratch_ / "image.img";
    testing::write_dense_file(image, 1024);
    std::vector<std::unique_ptr<LoopDevice>> cards;
    for (const char* name : {"card1", "card2"}) {
        testing::write_bytes(scratch_ / name, std::string(kMiB, '\x55'));
        std::filesystem::resize_file(scratch_ / name, 1024 * kMiB);
        cards.push_back(std::make_unique<LoopDevice>(scratch_ / name));
    }

    const auto result = testing::run_program(
        {HOTSPOT_FLASHER, "-c", "-y", "-d", cards[0]->path(), "-d", cards[1]->path(), image}, {},
        "Flashing [=");

    EXPECT_EQ(result.status, 128 + SIGINT) << result.out << result.err;
    for (const auto& card : cards) {
        EXPECT_THAT(result.err, HasSubstr("Stopped: " + card->path() +
                                          " is partly written and has no partition table"));
        EXPECT_TRUE(testing::read_bytes(card->path(), 0, kMiB) == std::string(kMiB, '\0'));
    }
    EXPECT_THAT(result.out, Not(HasSubstr("Done: ")));
}

// Counterfeit cards that report 128 MiB and keep 32: one whose addresses
// wrap, one that drops what lies beyond. Each is refused, named with the
// capacity found, and left as it was; the genuine card beside it is written.
TEST_F(FlasherTest, RefusesACounterfeitCardAndWritesTheGenuineOneBesideIt) {
    const std::string image = scratch_ / "image.img";
    const std::string data = testing::random_bytes(8 * kMiB, 13);
    testing::write_bytes(image, data);
    for (const auto mode : {testing::FakeCardMode::wrap, testing::FakeCardMode::drop}) {
        SCOPED_TRACE(mode == testing::FakeCardMode::wrap ? "wrap" : "drop");
        testing::FakeCard fake(scratch_.path(), 128 * kMiB, 32 * kMiB, mode);
        testing::make_sparse_file(scratch_ / "genuine", 128 * kMiB);
        LoopDevice genuine(scratch_ / "genuine");

        const auto result = flash({"-c", "-y", "-d", fake.path(), "-d", genuine.path(), image});

        EXPECT_EQ(result.status, 1);
        EXPECT_THAT(result.err, HasSubstr("Error: " + fake.path() +
                                          " reports 128.0 MiB but only about 32.5 MiB of it "
                                          "keeps what is written there"));
        EXPECT_THAT(result.out, HasSubstr("written onto " + genuine.path() + " and validated"));
        EXPECT_TRUE(testing::read_bytes(genuine.path(), 0, data.size()) == data);
        EXPECT_TRUE(testing::read_bytes(fake.backing_file(), 0, 32 * kMiB) ==
                    std::string(32 * kMiB, '\0'))
            << "the probe did not put back what the card held";
    }
}

// A card without a zero-out command (the stand-in card has none): the
// flasher says so first and the kernel writes the zeros, over a card full of
// old data as over one with a few stale spots.
TEST_F(FlasherTest, ACardWithoutZeroOutGetsItsZerosWritten) {
    constexpr std::uint64_t kSize = 32 * kMiB;
    const std::string image = scratch_ / "image.img";
    testing::make_sparse_file(image, kSize);
    const std::string data = testing::random_bytes(2 * kMiB, 17);
    {
        std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(20 * kMiB));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::string spotted(kSize, '\0');
    for (const std::uint64_t at : {3 * kMiB, 10 * kMiB + 4096, 27 * kMiB - 512}) {
        spotted.replace(at, 512, testing::random_bytes(512, static_cast<unsigned>(at)));
    }
    for (const std::string& old : {testing::random_bytes(kSize, 19), spotted}) {
        testing::FakeCard card(scratch_.path(), kSize, kSize, testing::FakeCardMode::drop);
        testing::write_bytes(card.backing_file(), old);

        const auto result = flash({"-c", "-y", "-d", card.path(), image});

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("Note: " + card.path() +
                                          " has no command to zero its free space: the 29.0 MiB "
                                          "the image leaves free are written as zeros"));
        EXPECT_TRUE(testing::read_bytes(card.path(), 0, kSize) ==
                    testing::read_bytes(image, 0, kSize));
    }
}

}  // namespace
}  // namespace hotspot
