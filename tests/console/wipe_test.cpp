#include "console/wipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/device_unmount.hpp"
#include "host/writer/etcher.hpp"
#include "process/elevation.hpp"
#include "support/card_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "support/wiped_card.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScratchFolder;

constexpr std::uint64_t kMiB = 1 << 20;

// Standard input for one call of the tool: /dev/null (no terminal), or a
// pseudo-terminal on which `typed` waits.
class Input {
  public:
    static Input none() { return {::open("/dev/null", O_RDONLY), -1}; }
    static Input terminal(const std::string& typed) {
        int controller = -1;
        int terminal = -1;
        EXPECT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(::write(controller, typed.data(), typed.size()),
                  static_cast<ssize_t>(typed.size()));
        return {terminal, controller};
    }
    ~Input() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        if (controller_ >= 0) {
            ::close(controller_);
        }
        std::cin.clear();
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    Input(Input&& other) noexcept
        : saved_(std::exchange(other.saved_, -1)),
          controller_(std::exchange(other.controller_, -1)) {}
    Input& operator=(Input&&) = delete;

  private:
    Input(int input, int controller) : saved_(::dup(STDIN_FILENO)), controller_(controller) {
        ::dup2(input, STDIN_FILENO);
        ::close(input);
    }
    int saved_;
    int controller_;
};

// The writer is the project's flasher; stand-in elevation programs come
// first on PATH (they only run the command).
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

    int wipe(const std::vector<std::string>& args) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = wipe_main("quarn-hotspot", args);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        return status;
    }
    static void require_root() {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices need root";
        }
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
                            HasSubstr("Device path for the SD-card"), HasSubstr("--yes")));
}

// Cards of several sizes, each holding an old table of two partitions, the
// last one not a whole number of MiB: each gets one partition that ends
// inside it, with the FAT that its size takes.
TEST_F(WipeTest, EveryCardGetsOneFatPartitionThatFitsIt) {
    require_root();
    ScopedEnv root_mode("NO_UDISKS", "1");
    const std::vector<std::pair<std::uint64_t, std::string>> cards = {
        {3 * kMiB, "FAT12"},
        {40 * kMiB + 1536, "FAT16"},  // three sectors past a whole MiB
        {600 * kMiB, "FAT32"},
        {16ULL << 30, "FAT32"},
    };
    for (const auto& [size, version] : cards) {
        SCOPED_TRACE(size);
        const fs::path file = scratch_.path() / fmt::format("card-{}", size);
        testing::make_sparse_file(file, size);
        testing::LoopDevice card(file);
        testing::partition(card.path(), "label: dos\n,1M,83\n,,83\n");
        EXPECT_EQ(wipe({"--yes", "--sdcard", card.path()}), 0) << out_ << err_;
        EXPECT_THAT(out_, AllOf(HasSubstr("One " + version + " partition of"),
                                HasSubstr("SD-card `" + card.path() + "` wiped successfuly")));
        EXPECT_THAT(out_, Not(HasSubstr("sudo")));  // root elevates nothing
        EXPECT_EQ(testing::expect_wiped_card(card.path(), size), version);
    }
}

// A card too small for a partition after its first MiB is refused before
// anything is written (a fixed table would run past its end), as is a device
// that is not there.
TEST_F(WipeTest, RefusesWhatCannotBeWipedAndSaysWhy) {
    struct Case {
        std::uint64_t size;
        std::string says;
    };
    for (const auto& c : {Case{4096, "The card holds only 4096 bytes: too small"},
                          Case{2 * kMiB - 512,
                               "The card holds only 2096640 bytes: too small for a partition "
                               "after its first MiB"}}) {
        SCOPED_TRACE(c.size);
        const std::string card = scratch_ / fmt::format("small-{}", c.size);
        const std::string before = testing::random_bytes(c.size);
        testing::write_bytes(card, before);
        EXPECT_EQ(wipe({"--yes", "--sdcard", card}), 1);
        EXPECT_THAT(out_, HasSubstr("Unable to wipe SD-card at `" + card + "`: " + c.says));
        EXPECT_TRUE(testing::read_bytes(card, 0, c.size) == before);
    }
    EXPECT_EQ(wipe({"--yes", "--sdcard", scratch_ / "gone"}), 1);
    EXPECT_THAT(out_, HasSubstr("Unable to wipe SD-card at `" + scratch_ / "gone" +
                                "`: no such device (is the card in its reader?)"));
}

// The question names the card's model and size; only "y" erases it, and
// with no terminal to ask on nothing is erased without --yes.
TEST_F(WipeTest, AsksBeforeErasingNamingTheCard) {
    const std::string card = scratch_ / "card";
    const std::string before = testing::random_bytes(8 * kMiB);
    testing::write_bytes(card, before);
    {
        const auto input = Input::none();
        EXPECT_EQ(wipe({"--sdcard", card}), 1);
    }
    EXPECT_THAT(out_, HasSubstr("Refusing to erase " + card +
                                " without a confirmation: there is no terminal to ask on. Run it "
                                "again with --yes to erase it."));
    const std::string question = "Everything on " + card +
                                 " (image file, 8.4 MB) will be erased: it gets one empty FAT "
                                 "partition that fills the card. Erase it? [y/N] ";
    {
        const auto input = Input::terminal("n\n");
        EXPECT_EQ(wipe({"--sdcard", card}), 1);
    }
    EXPECT_THAT(out_, AllOf(HasSubstr(question),
                            HasSubstr("Cancelled: nothing on " + card + " was erased.")));
    EXPECT_TRUE(testing::read_bytes(card, 0, 8 * kMiB) == before);
    {
        const auto input = Input::terminal("y\n");
        EXPECT_EQ(wipe({"--sdcard", card}), 0) << out_;
    }
    EXPECT_THAT(out_, AllOf(HasSubstr(question), HasSubstr("wiped successfuly")));
    const std::string mbr = testing::read_bytes(card, 0, 512);
    EXPECT_EQ(mbr.substr(510), "\x55\xaa");
    EXPECT_EQ(static_cast<unsigned char>(mbr[446 + 4]), 0x01);  // FAT12
    EXPECT_TRUE(testing::read_bytes(card, 2 * kMiB, 6 * kMiB) == before.substr(2 * kMiB))
        << "past the file system's records the card is left as it was";
}

// Root needs no sudo (a root session may have none); a user's refused sudo
// is the reason given.
TEST_F(WipeTest, ElevatesOnlyAUserAndExplainsARefusal) {
    ScratchFolder refusing;
    refusing.write("sudo", "#!/bin/sh\necho 'sudo: a password is required' >&2\nexit 1\n", true);
    ::setenv("PATH", (refusing.path().string() + ":" + saved_path_).c_str(), 1);
    const std::string card = scratch_ / "card";
    testing::write_bytes(card, std::string(4 * kMiB, 'x'));
    {
        const ScopedOverride<std::optional<bool>> root(set_admin, true);
        EXPECT_EQ(wipe({"--yes", "--verbose", "--sdcard", card}), 0) << out_;
        EXPECT_THAT(out_, HasSubstr("Call: ["));
        EXPECT_THAT(out_, Not(HasSubstr("'sudo'")));
    }
    {
        const ScopedOverride<std::optional<bool>> user(set_admin, false);
        EXPECT_EQ(wipe({"--yes", "--verbose", "--sdcard", card}), 1);
        EXPECT_THAT(out_,
                    AllOf(HasSubstr("Call: ['sudo', "),
                          HasSubstr("Unable to wipe SD-card at `" + card + "`: sudo refused")));
    }
}

// A card the desktop mounted: refused while a file is open on it, with what
// to do; wiped once that file is closed (root mode: umount).
TEST_F(WipeTest, UnmountsTheCardFirstAndRefusesOneThatStaysMounted) {
    require_root();
    ScopedEnv root_mode("NO_UDISKS", "1");
    testing::MountedCard card(scratch_.path(), 16 << 20);
    const std::string before = testing::read_bytes(card.path(), 0, 1 << 20);
    {
        std::ofstream held(card.mount_point() / "open.txt");
        ASSERT_TRUE(held);
        EXPECT_EQ(wipe({"--yes", "--sdcard", card.path()}), 1);
        EXPECT_THAT(out_, AllOf(HasSubstr("The SD-card " + card.path() + " is still mounted"),
                                HasSubstr("Close the files and windows open on it")));
        EXPECT_TRUE(testing::read_bytes(card.path(), 0, 1 << 20) == before);
    }

    EXPECT_EQ(wipe({"--yes", "--sdcard", card.path()}), 0);
    EXPECT_THAT(out_, HasSubstr("SD-card `" + card.path() + "` wiped successfuly"));
    EXPECT_THAT(mounted_volumes(card.path(), nullptr), IsEmpty());
    EXPECT_EQ(testing::expect_wiped_card(card.path(), 16 << 20), "FAT16");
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
