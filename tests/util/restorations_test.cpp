// The undo actions an interrupt runs before the program ends. run_pending is
// for a program about to end, so each case runs in a child process.

#include "util/restorations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

TEST(RestorationsDeathTest, PendingActionsRunLatestFirstOnceAndLateOnesAtOnce) {
    // Forked, not re-run: the child writes into this test's scratch folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ScratchFolder scratch;
    const fs::path record = scratch.path() / "record";
    const auto note = [record](const std::string& what) {
        return [record, what] { std::ofstream(record, std::ios::app) << what << "\n"; };
    };
    EXPECT_EXIT(
        {
            restorations::add("mount", note("unmount"));
            restorations::add("device", note("detach"));
            restorations::add("mode", note("mode"));
            restorations::remove("mode");                       // undone in the normal course
            restorations::add("device", note("detach again"));  // replaces
            restorations::add("failing", [] { throw std::runtime_error("refused"); });
            restorations::run_pending();
            restorations::run_pending();  // nothing twice
            restorations::add("late mount", note("late unmount"));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "Could not undo failing: refused");
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "detach again\nunmount\nlate unmount\n");
}

}  // namespace
}  // namespace hotspot::testing
