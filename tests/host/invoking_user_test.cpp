/*
 * Runs return_to_invoking_user over a scratch build folder and checks with lstat who owns each
 * entry afterwards. The fixture builds the tree as root, so whatever it does not chown belongs to
 * uid 0, and that is how the tests tell an untouched file from one handed over. SUDO_UID and
 * SUDO_GID are set only around the call, and the owners are read back once they are gone. One test
 * covers the hand-over and its limits, the other the inputs that must change nothing.
 */
#include "host/invoking_user.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/card_fixtures.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

// Plain numbers will do, since chown needs no account behind an id. User and group differ, so
// swapping them would show.
constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;
constexpr uid_t kOther = 5555;

// lstat looks at a link itself, so latest.img is judged by its own owner and not by that of
// school.img. After a failed lstat the zeroed struct gives {0, 0}, which looks like root's file;
// the recorded failure tells the two apart.
std::pair<uid_t, gid_t> owner(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {st.st_uid, st.st_gid};
}

void touch(const fs::path& path) {
    std::ofstream(path) << "x";
}

class InvokingUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            GTEST_SKIP() << "changing owners needs root";
        }
        // What a build run with sudo leaves in the user's build folder.
        fs::create_directories(folder_);
        // chown does not descend, so only the top folder becomes the user's and what is made below
        // it stays root's.
        ASSERT_EQ(::chown(folder_.c_str(), kUser, kGroup), 0);
        touch(folder_ / "school.img");
        fs::create_directories(folder_ / "quarn-hotspot.cache/user-folder");
        touch(folder_ / "quarn-hotspot.cache/master.img");
        touch(folder_ / "quarn-hotspot.cache/user-folder/notes.txt");
        fs::create_symlink("school.img", folder_ / "latest.img");
        // A folder of someone else's in it, and a file system mounted there:
        // neither is the build's to hand over.
        fs::create_directories(folder_ / "other");
        touch(folder_ / "other/theirs.txt");
        ASSERT_EQ(::chown((folder_ / "other").c_str(), kOther, kOther), 0);
        fs::create_directories(folder_ / "mounted");
    }

    ScratchFolder scratch_;
    fs::path folder_ = scratch_.path() / "builds";
    RecordingLogger logger_;
};

TEST_F(InvokingUser, UnderSudoTheBuildsFilesGoBackToTheUserOnly) {
    const auto mounted = run_program({"/bin/mount", "-t", "tmpfs", "none", folder_ / "mounted"});
    // Without the mount, data.txt would be an ordinary file of the build folder and the owner
    // expected below would be wrong.
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    touch(folder_ / "mounted/data.txt");
    {
        ScopedEnv uid("SUDO_UID", std::to_string(kUser));
        ScopedEnv gid("SUDO_GID", std::to_string(kGroup));
        return_to_invoking_user(folder_, &logger_);
    }
    const std::pair<uid_t, gid_t> user{kUser, kGroup};
    for (const char* path :
         {"school.img", "latest.img", "quarn-hotspot.cache", "quarn-hotspot.cache/master.img",
          "quarn-hotspot.cache/user-folder", "quarn-hotspot.cache/user-folder/notes.txt"}) {
        EXPECT_EQ(owner(folder_ / path), user) << path;
    }
    EXPECT_EQ(owner(folder_ / "other").first, kOther);
    // This file is root's, like the build's own, but it lies below another user's folder, so it
    // must keep uid 0.
    EXPECT_EQ(owner(folder_ / "other/theirs.txt").first, 0U);
    EXPECT_EQ(owner(folder_ / "mounted/data.txt").first, 0U);
    // A mount point cannot be removed, so the tmpfs has to go before the scratch tree can. The
    // checks after the mount are EXPECTs, so a failed one still gets here.
    EXPECT_EQ(run_program({"/bin/umount", folder_ / "mounted"}).status, 0);
}

TEST_F(InvokingUser, WithoutSudosUserOrOutsideTheirFolderNothingChanges) {
    const struct {
        const char* what;
        std::optional<std::string> uid;
        bool folder_is_theirs;
    } cases[] = {
        {"not under sudo", std::nullopt, true},
        {"sudo from root", "0", true},
        {"an id that is no number", "42x", true},
        {"a folder that is not the user's", std::to_string(kUser), false},
    };
    for (const auto& c : cases) {
        if (!c.folder_is_theirs) {
            // Nothing gives the folder back to kUser, so a case that needs it to be the user's
            // must stand before this one.
            ASSERT_EQ(::chown(folder_.c_str(), kOther, kOther), 0);
        }
        {
            ScopedEnv uid("SUDO_UID", c.uid);
            ScopedEnv gid("SUDO_GID", std::to_string(kGroup));
            return_to_invoking_user(folder_, &logger_);
        }
        EXPECT_EQ(owner(folder_ / "school.img").first, 0U) << c.what;
        EXPECT_EQ(owner(folder_ / "quarn-hotspot.cache").first, 0U) << c.what;
    }
}

}  // namespace
}  // namespace hotspot::testing
