#include "console/wipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/device_unmount.hpp"
#include "host/writer/etcher.hpp"
#include "support/card_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScratchFolder;

// The tool elevates with sudo: the stand-in only runs the command (the tests
// run as root, or write onto plain files).
class WipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string before setenv runs, since changing the variable may invalidate the
        // pointer getenv returned.
        saved_path_ = std::getenv("PATH");
        const std::string standins = fs::path(HOTSPOT_TEST_STANDINS) / "etcher";
        ::setenv("PATH", (standins + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // Each call replaces out_ and err_, so check them before wiping again.
    int wipe(const std::vector<std::string>& args) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = wipe_main("quarn-hotspot", args);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return status;
    }

    std::string saved_path_;
    std::string out_;
    std::string err_;
    ScratchFolder scratch_;

  private:
    // Being a member, the override is in place before SetUp runs and lasts until the fixture is
    // destroyed, after TearDown.
    ScopedOverride<std::optional<fs::path>> etcher_{set_etcher_program, fs::path(HOTSPOT_FLASHER)};
};

TEST_F(WipeTest, WithoutArgumentsPrintsItsHelp) {
    EXPECT_EQ(wipe({}), 0);
    EXPECT_THAT(out_, AllOf(HasSubstr("SD-card Wiping Tool"), HasSubstr("--sdcard"),
                            HasSubstr("Device path for the SD-card")));
}

TEST_F(WipeTest, ExitsWithTheWritersStatus) {
    const std::string card = scratch_ / "card";
    testing::write_bytes(card, std::string(4 << 20, 'x'));
    EXPECT_EQ(wipe({"--sdcard", card}), 0);
    EXPECT_THAT(out_, HasSubstr("SD-card `" + card + "` wiped successfuly"));
    // The image is asked for 2 MiB but compared with 1 MiB of the card, so they match only if the
    // image file yields exactly 1 MiB.
    EXPECT_TRUE(testing::read_bytes(card, 0, 1 << 20) ==
                testing::read_bytes(settings().data_dir / "mbr.img", 0, 2 << 20));

    const std::string small = scratch_ / "small";
    testing::write_bytes(small, std::string(4096, 'x'));
    // A failed write gives status 1 and explains itself on stdout; usage errors give 2 and write
    // to stderr.
    EXPECT_EQ(wipe({"--sdcard", small}), 1);
    EXPECT_THAT(out_, AllOf(HasSubstr("is too small for the image"),
                            HasSubstr("Unable to wipe SD-card at `" + small + "`")));
}

// A card the desktop mounted: refused while a file is open on it, with what
// to do; wiped once that file is closed (root mode: umount).
TEST_F(WipeTest, UnmountsTheCardFirstAndRefusesOneThatStaysMounted) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    ScopedEnv root_mode("NO_UDISKS", "1");
    testing::MountedCard card(scratch_.path(), 16 << 20);
    const std::string before = testing::read_bytes(card.path(), 0, 1 << 20);
    {
        // The open stream keeps the mount busy, so unmounting fails until the end of this block
        // closes it.
        std::ofstream held(card.mount_point() / "open.txt");
        ASSERT_TRUE(held);
        EXPECT_EQ(wipe({"--sdcard", card.path()}), 1);
        EXPECT_THAT(out_, AllOf(HasSubstr("The SD-card " + card.path() + " is still mounted"),
                                HasSubstr("Close the files and windows open on it")));
        // The refusal has to come before the first write: the start of the card is still what it
        // was.
        EXPECT_TRUE(testing::read_bytes(card.path(), 0, 1 << 20) == before);
    }

    EXPECT_EQ(wipe({"--sdcard", card.path()}), 0);
    EXPECT_THAT(out_, HasSubstr("SD-card `" + card.path() + "` wiped successfuly"));
    EXPECT_THAT(mounted_volumes(card.path(), nullptr), IsEmpty());
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, 1 << 20) ==
                testing::read_bytes(settings().data_dir / "mbr.img", 0, 2 << 20));
}

TEST_F(WipeTest, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // In turn: an option without its value, an unknown option, and a surplus argument, which the
    // message must name.
    for (const auto& c : {Case{{"--sdcard"}, "--sdcard"}, Case{{"--card", "/dev/sdz"}, "--sdcard"},
                          Case{{"--sdcard", "/dev/sdz", "/dev/sdy"}, "/dev/sdy"}}) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(wipe(c.args), 2);
        EXPECT_THAT(err_, HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace hotspot
