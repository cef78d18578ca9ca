// The write tool, run as a user runs it: one image onto several cards.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "target.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using testing::LoopDevice;
using ::testing::Not;
using testing::run_program;
using testing::ScratchFolder;

constexpr std::uint64_t kMiB = 1 << 20;

// Each test gets its own scratch folder, an image of random bytes in it and a way to run the real
// executable.
class WriteTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices need root";
        }
        testing::write_bytes(image_, data_);
    }
    // Runs the tool's write command as a separate process and gives back its status and both
    // outputs. NO_UDISKS is set here; tests that start a write through run_program themselves pass
    // it too.
    testing::ProgramResult write(const std::vector<std::string>& args) {
        std::vector<std::string> command{HOTSPOT_EXECUTABLE, "write"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(command, {{"NO_UDISKS", "1"}});
    }

    ScratchFolder scratch_;
    // Needs scratch_ to be built first, so it must stay declared below it.
    const std::string image_ = scratch_ / "hotspot.img";
    // Seven bytes past 6 MiB, 6291463 in all, so the image ends inside a sector and the last
    // partial one has to be written too.
    const std::string data_ = testing::random_bytes(6 * kMiB + 7, 21);
};

// A card the desktop mounted is unmounted and written with a blank one; a
// card too small fails on its own line and the status says so.
TEST_F(WriteTool, WritesEveryCardItCanAndNamesTheOneItCannot) {
    testing::MountedCard mounted(scratch_.path(), 32 * kMiB);
    testing::make_sparse_file(scratch_ / "blank", 16 * kMiB);
    LoopDevice blank(scratch_ / "blank");
    testing::make_sparse_file(scratch_ / "small", 4 * kMiB);
    // 4 MiB cannot hold the image of 6 MiB and 7 bytes, while the 32 and 16 MiB cards can.
    LoopDevice small(scratch_ / "small");

    const auto result = write({"--yes", image_, mounted.path(), blank.path(), small.path()});

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    for (const std::string& card : {mounted.path(), blank.path()}) {
        EXPECT_THAT(result.out,
                    HasSubstr("Done: " + image_ + " written onto " + card + " and validated in "));
        EXPECT_TRUE(testing::read_bytes(card, 0, data_.size()) == data_);
    }
    EXPECT_THAT(result.err, HasSubstr("Error: " + small.path() + " is too small for the image"));

    // Without the small card the same image ends with 0, even on a card that already holds it.
    const auto again = write({"--yes", image_, blank.path()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST_F(WriteTool, RefusesBadInputBeforeWritingAnything) {
    // Larger than the image, so size is no ground for a refusal, and filled with x so that a write
    // would show in the comparison at the end.
    testing::write_bytes(scratch_ / "card", std::string(8 * kMiB, 'x'));
    LoopDevice card(scratch_ / "card");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // Status 1 is a refusal by the tool, status 2 a command line that does not parse: there the
    // device list is missing.
    const std::vector<Case> cases = {
        // No terminal to ask on, and no --yes.
        {{image_, card.path()}, 1, "Refusing to write without a confirmation"},
        {{"--yes", scratch_ / "missing.img", card.path()},
         1,
         scratch_ / "missing.img: no such file. Give the path of a finished image"},
        {{"--yes", scratch_.path(), card.path()}, 1, "is not an image file but a folder"},
        {{"--yes", image_}, 2, "devices is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = write(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(result.out + result.err, HasSubstr(c.message));
        EXPECT_THAT(result.out, Not(HasSubstr("Done: ")));
    }
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, 8 * kMiB) == std::string(8 * kMiB, 'x'));
    EXPECT_EQ(run_program({HOTSPOT_EXECUTABLE, "write", "--help"}).status, 0);
}

// On a terminal the question names each card by its path, size and model;
// an answer other than yes (here the end of the input) writes nothing.
TEST_F(WriteTool, TheQuestionNamesEachCardsSizeAndModel) {
    testing::write_bytes(scratch_ / "card", std::string(8 * kMiB, 'x'));
    LoopDevice card(scratch_ / "card");
    testing::make_sparse_file(scratch_ / "second", 16 * kMiB);
    LoopDevice second(scratch_ / "second");
    // `script` gives the tool a terminal; its input ends at once.
    const auto result = run_program({"/usr/bin/script", "-qec",
                                     std::string(HOTSPOT_EXECUTABLE) + " write " + image_ + " " +
                                         card.path() + " " + second.path(),
                                     "/dev/null"},
                                    {{"NO_UDISKS", "1"}});
    EXPECT_NE(result.status, 0) << result.out << result.err;
    // The terminal turns each newline into a carriage return and a newline, hence the line ends
    // here. A card of 8 * kMiB bytes reads as 8.0 MiB.
    EXPECT_THAT(result.out,
                HasSubstr("Everything on these cards will be lost:\r\n  " + card.path() +
                          ": 8.0 MiB, a loop device of " + scratch_ / "card" + "\r\n  " +
                          second.path() + ": 16.0 MiB, a loop device of " + scratch_ / "second" +
                          "\r\nWrite " + image_ + " onto them? [y/N] "));
    EXPECT_THAT(result.out + result.err, HasSubstr("Cancelled: nothing was written"));
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, 8 * kMiB) == std::string(8 * kMiB, 'x'));
}

// A disk's vendor and model as the kernel lists them (blanks trimmed), a
// partition's from its disk; a file is a file.
TEST_F(WriteTool, CardModelIsTheDisksVendorAndModel) {
    testing::make_sparse_file(scratch_ / "card", 8 * kMiB);
    LoopDevice device(scratch_ / "card");
    // The struct keyword is needed because stat is also the name of a function.
    struct stat st {};
    ASSERT_EQ(::stat(device.path().c_str(), &st), 0)
        << device.path() << ": " << std::strerror(errno);
    // Linux names the links in /sys/dev/block by major:minor, so the test's own tree needs the
    // loop device's real numbers.
    const std::string numbers = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    ScratchFolder sys;
    const fs::path disk = sys.path() / "devices" / "sdz";
    fs::create_directories(disk / "device");
    fs::create_directories(disk / "sdz1");
    testing::write_bytes(disk / "device" / "vendor", "SanDisk \n");
    testing::write_bytes(disk / "device" / "model", "Ultra           \n");
    testing::write_bytes(disk / "sdz1" / "partition", "1\n");
    fs::create_directories(sys.path() / "dev" / "block");
    const fs::path link = sys.path() / "dev" / "block" / numbers;

    // The link leads to the disk itself first; below it leads to sdz1, whose folder holds a
    // partition file and no model, so the model has to come from the disk above it.
    fs::create_directory_symlink(disk, link);
    EXPECT_EQ(flasher::card_model(device.path(), sys.path()), "SanDisk Ultra");
    fs::remove(link);
    fs::create_directory_symlink(disk / "sdz1", link);
    EXPECT_EQ(flasher::card_model(device.path(), sys.path()), "SanDisk Ultra");
    fs::remove(link);
    EXPECT_EQ(flasher::card_model(device.path(), sys.path()), "model unknown");
    // Without the test's own tree, the loop device is described by its backing file.
    EXPECT_EQ(flasher::card_model(device.path()), "a loop device of " + scratch_ / "card");
    EXPECT_EQ(flasher::card_model(image_), "a file");
}

// An interrupt is passed on to the flasher: the tool ends with 130 and the
// card has no partition table.
TEST_F(WriteTool, AnInterruptStopsTheWrite) {
    testing::write_dense_file(image_, 1024);
    testing::write_bytes(scratch_ / "card", std::string(kMiB, '\x55'));
    // Grows the file to 1 GiB; the added part reads as zeros, and only the first MiB holds 0x55.
    std::filesystem::resize_file(scratch_ / "card", 1024 * kMiB);
    LoopDevice card(scratch_ / "card");

    const auto result = run_program({HOTSPOT_EXECUTABLE, "write", "--yes", image_, card.path()},
                                    {{"NO_UDISKS", "1"}}, "Flashing [=");

    // 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(result.status, 130) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("Stopped: " + card.path() + " is partly written"));
    // This MiB was all 0x55 before the run, so the zeros were written during it: nothing of an old
    // or new table is left there.
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, kMiB) == std::string(kMiB, '\0'));
    // No process that names the scratch folder may outlive the tool, such as a flasher still
    // writing to the card.
    EXPECT_THAT(testing::processes_mentioning(scratch_.path().string()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace hotspot
