/*
 * Exercises temporary files from creation to removal: their exact permissions, removal at scope
 * end, the error from a failed removal, and the sweep that runs when a program is interrupted. The
 * fixture points TMPDIR at a scratch folder, so the tests can look at whatever was left there. The
 * sweep test ends its process, so it runs in a child and the parent inspects the folder
 * afterwards.
 */
#include "util/temp_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchFolder;

// Wider than the private mode on purpose: a umask of 077 would strip the two added read bits from
// a file created the plain way.
constexpr fs::perms kShared = private_file_mode | fs::perms::group_read | fs::perms::others_read;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's mode in octal, as ls shows it ("600").
std::string mode_of(const fs::path& file) {
    return fmt::format("{:o}",
                       static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask));
}

// Formats as mode_of does, so asked and actual modes compare as text.
std::string octal(fs::perms mode) {
    return fmt::format("{:o}", static_cast<unsigned>(mode));
}

// Temporary files land in a folder of the test's own.
class TempFileTest : public ::testing::Test {
  protected:
    // Must stay declared before tmpdir_, whose initializer uses this folder's path.
    ScratchFolder folder_;
    ScopedEnv tmpdir_{"TMPDIR", folder_.path().string()};
};

TEST_F(TempFileTest, ModeIsExactlyTheOneAskedWhateverTheUmask) {
    struct Case {
        mode_t umask;
        fs::perms asked;
    };
    // A umask of 0 shows that nothing is granted beyond the mode asked for, and 077 that nothing
    // asked for is lost.
    for (const Case c : {Case{022, private_file_mode}, Case{0, private_file_mode},
                         Case{077, kShared}, Case{0, kShared}}) {
        // The umask belongs to the whole process, so it is put back before any check runs.
        const mode_t saved = ::umask(c.umask);
        const fs::path path = write_temp_file("secret", ".json", c.asked);
        ::umask(saved);
        EXPECT_EQ(mode_of(path), octal(c.asked)) << "umask " << c.umask;
        EXPECT_EQ(path.parent_path(), folder_.path());
        EXPECT_TRUE(path.filename().string().ends_with(".json"));
        EXPECT_EQ(read_file(path), "secret");
        // A false result means there was no error.
        EXPECT_FALSE(remove_temp_file(path));
        EXPECT_FALSE(fs::exists(path));
    }

    const mode_t saved = ::umask(0);
    const fs::path part = folder_.path() / "prefs.part";
    write_private_file(part, "{}");
    ::umask(saved);
    EXPECT_EQ(mode_of(part), "600");
    // An existing path is refused, and the next check shows that its content was left alone.
    EXPECT_THROW(write_private_file(part, "again"), std::system_error);  // never reused
    EXPECT_EQ(read_file(part), "{}");
}

TEST_F(TempFileTest, TempFileGoesWithItsScopeAndReportsAFailedRemoval) {
    // Declared outside the try block so that the path can still be checked once the TempFile is
    // gone.
    fs::path path;
    try {
        const TempFile file("secret");
        path = file.path();
        EXPECT_EQ(mode_of(path), "600");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));

    // A file that cannot be removed says why.
    TempFile file("secret");
    fs::remove(file.path());
    // A non-empty folder now stands under the file's name, which makes the removal fail with a
    // predictable error.
    fs::create_directories(file.path() / "in the way");
    EXPECT_EQ(file.remove(), std::errc::directory_not_empty);
    EXPECT_TRUE(fs::exists(file.path()));
    fs::remove(file.path() / "in the way");
    // With its content gone, the folder can be removed under the same path.
    EXPECT_FALSE(remove_temp_file(file.path()));
    EXPECT_FALSE(fs::exists(file.path()));
}

// The console tools end an interrupted build with std::_Exit from a watch
// thread while the main thread may be making temporary files: the sweep
// removes every live one, and none made after it survives the end.
TEST_F(TempFileTest, SweepOnTheInterruptPathLeavesNothingBehind) {
    EXPECT_EXIT(
        {
            write_temp_file("kept by its maker until the end");
            const TempFile held("held in a scope");
            std::atomic<int> attempts{0};
            std::thread watch([&] {
                // Lets the main thread start 50 attempts first, so the sweep meets many live files
                // and a maker still at work.
                while (attempts < 50) {
                    std::this_thread::yield();
                }
                remove_live_temp_files();
                // One whole attempt after the sweep, then the end.
                const int seen = attempts;
                // The counter goes up as an attempt starts, so the one numbered `seen` may have
                // begun before the sweep. If seen is 57, attempt 58 starts after the sweep, and a
                // count of 59 proves that it has finished.
                while (attempts < seen + 2) {
                    std::this_thread::yield();
                }
                // Runs no destructors, so neither `held` nor the files in `kept` are cleaned up by
                // their owners.
                std::_Exit(130);
            });
            watch.detach();
            std::vector<std::unique_ptr<TempFile>> kept;
            for (;;) {
                ++attempts;
                // An attempt that throws still counts, so the watch thread's wait comes to an end.
                try {
                    kept.push_back(std::make_unique<TempFile>("password"));
                } catch (const std::system_error&) {
                }
            }
        },
        ::testing::ExitedWithCode(130), "");
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

}  // namespace
}  // namespace hotspot
