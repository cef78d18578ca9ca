// The write tool, run as a user runs it: one image onto several cards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::LoopDevice;
using ::testing::Not;
using testing::run_program;
using testing::ScratchFolder;

constexpr std::uint64_t kMiB = 1 << 20;

class WriteTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices need root";
        }
        testing::write_bytes(image_, data_);
    }
    testing::ProgramResult write(const std::vector<std::string>& args) {
        std::vector<std::string> command{HOTSPOT_EXECUTABLE, "write"};
        command.insert(command.end(), args.begin(), args.end());
        return run_program(command, {{"NO_UDISKS", "1"}});
    }

    ScratchFolder scratch_;
    const std::string image_ = scratch_ / "hotspot.img";
    const std::string data_ = testing::random_bytes(6 * kMiB + 7, 21);
};

// A card the desktop mounted is unmounted and written with a blank one; a
// card too small fails on its own line and the status says so.
TEST_F(WriteTool, WritesEveryCardItCanAndNamesTheOneItCannot) {
    testing::MountedCard mounted(scratch_.path(), 32 * kMiB);
    testing::make_sparse_file(scratch_ / "blank", 16 * kMiB);
    LoopDevice blank(scratch_ / "blank");
    testing::make_sparse_file(scratch_ / "small", 4 * kMiB);
    LoopDevice small(scratch_ / "small");

    const auto result = write({"--yes", image_, mounted.path(), blank.path(), small.path()});

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    for (const std::string& card : {mounted.path(), blank.path()}) {
        EXPECT_THAT(result.out,
                    HasSubstr("Done: " + image_ + " written onto " + card + " and validated in "));
        EXPECT_TRUE(testing::read_bytes(card, 0, data_.size()) == data_);
    }
    EXPECT_THAT(result.err, HasSubstr("Error: " + small.path() + " is too small for the image"));

    const auto again = write({"--yes", image_, blank.path()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

TEST_F(WriteTool, RefusesBadInputBeforeWritingAnything) {
    testing::write_bytes(scratch_ / "card", std::string(8 * kMiB, 'x'));
    LoopDevice card(scratch_ / "card");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        // No terminal to ask on, and no --yes.
        {{image_, card.path()}, 1, "Refusing to write without a confirmation"},
        {{"--yes", scratch_ / "missing.img", card.path()}, 1, "is not an image file"},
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

// An interrupt is passed on to the flasher: the tool ends with 130 and the
// card has no partition table.
TEST_F(WriteTool, AnInterruptStopsTheWrite) {
    testing::write_dense_file(image_, 1024);
    testing::write_bytes(scratch_ / "card", std::string(kMiB, '\x55'));
    std::filesystem::resize_file(scratch_ / "card", 1024 * kMiB);
    LoopDevice card(scratch_ / "card");

    const auto result = run_program({HOTSPOT_EXECUTABLE, "write", "--yes", image_, card.path()},
                                    {{"NO_UDISKS", "1"}}, "Flashing [=");

    EXPECT_EQ(result.status, 130) << result.out << result.err;
    EXPECT_THAT(result.err, HasSubstr("Stopped: " + card.path() + " is partly written"));
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, kMiB) == std::string(kMiB, '\0'));
    EXPECT_THAT(testing::processes_mentioning(scratch_.path().string()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace hotspot
