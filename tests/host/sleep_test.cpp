#include "host/sleep.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/sleep_native.hpp"
#include "process/process.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "support/standin_calls.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScratchFolder;
using testing::StandinCalls;
using namespace std::chrono_literals;

// The failure's line names its cause.
std::string unable(const std::string& cause) {
    return "Unable to disable sleep (" + cause + "). Please do it manually.";
}
// The start of a stand-in xdg-screensaver that records its calls.
const std::string kRecordCall =
    "#!/bin/sh\n. '" + std::string(HOTSPOT_TEST_STANDINS) + "/record_call.sh'\n";

// Lines of a file, empty when it does not exist (yet).
std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Command lines of the live processes that mention `word`.
std::vector<std::string> processes_mentioning(const std::string& word) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel separates arguments with zero bytes. Turning them into spaces lets a search
        // span several arguments, such as "-id 0x200001 -spy".
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(word) != std::string::npos) {
            found.push_back(cmdline);
        }
    }
    return found;
}

// Polls for effects that other processes bring about in their own time. Only the sleeps count
// towards the limit: 10 s in steps of 50 ms makes 200 checks, and a last one follows the final
// sleep.
bool eventually(const std::function<bool()>& condition) {
    for (auto waited = 0ms; waited < 10s; waited += 50ms) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class SleepTest : public ::testing::Test {
  protected:
    RecordingLogger logger_;
};

// A virtual X server on a display number it picks itself, with DISPLAY
// pointing at it for the test's length only.
class LinuxSleepTest : public SleepTest {
  protected:
    void SetUp() override {
        SubprocessOptions options;
        options.stderr_mode = Output::discard;
        // With -displayfd 1 the server chooses a free display number and writes it to standard
        // output, so that test runs side by side do not collide.
        xvfb_.emplace(
            Command{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
            options);
        // The server writes the number once it can take connections, so reading it doubles as
        // waiting for startup. A reply of "5" makes DISPLAY ":5".
        const auto number = xvfb_->read_line(20s);
        ASSERT_TRUE(number) << "Xvfb did not start";
        display_.emplace("DISPLAY", ":" + *number);
    }
    void TearDown() override {
        // DISPLAY is put back first, so that it does not name a server that is gone.
        display_.reset();
        xvfb_.reset();  // kills and reaps the server
    }

    // What xwininfo says of a window, one "Key: value" line each.
    static std::string window_info(const std::string& id) {
        std::string info;
        for (const auto& line :
             subprocess_pretty_check_call({"xwininfo", "-id", id}, nullptr).lines) {
            // The newline is put back so that a test can match a whole value: "Width: 1\n" does
            // not match a width of 10.
            info += line + "\n";
        }
        return info;
    }

    std::optional<Subprocess> xvfb_;
    std::optional<ScopedEnv> display_;

  private:
    ScopedOverride<Platform> platform_{set_platform, Platform::on_linux};
};

TEST_F(LinuxSleepTest, SuspendsTheScreensaverForAnUnmappedWindowUntilRestored) {
    SleepReference reference = prevent_sleep(&logger_);

    ASSERT_TRUE(reference.window_id);
    const std::string id = *reference.window_id;
    EXPECT_THAT(id, MatchesRegex("0x[0-9a-f]+"));
    EXPECT_THAT(logger_.texts("std"),
                ElementsAre("Suspending xdg-screensaver",
                            "Calling ['/usr/bin/xdg-screensaver', 'suspend', '" + id + "']"));
    EXPECT_THAT(logger_.texts("err"), IsEmpty());

    const std::string info = window_info(id);
    EXPECT_THAT(info, HasSubstr("\"caffeinate\""));
    EXPECT_THAT(info, HasSubstr("Map State: IsUnMapped"));
    EXPECT_THAT(info, HasSubstr("Width: 1\n"));
    EXPECT_THAT(info, HasSubstr("Height: 1\n"));
    EXPECT_THAT(info, HasSubstr("Border width: 0"));
    // xdg-screensaver watches the window for as long as it keeps the host awake.
    EXPECT_TRUE(eventually([&] { return !processes_mentioning("-id " + id + " -spy").empty(); }));

    restore_sleep_policy(reference, &logger_);

    EXPECT_THAT(logger_.texts("std"), Contains("Resuming xdg-screensaver (wid #" + id + ")"));
    EXPECT_THAT(logger_.texts("std"),
                Contains("Call: ['/usr/bin/xdg-screensaver', 'resume', '" + id + "']"));
    // Searches for the bare id, which is wider than the search above, so that no process naming
    // the window may be left. The watcher ends on its own time, hence the polling.
    EXPECT_TRUE(eventually([&] { return processes_mentioning(id).empty(); }))
        << "xdg-screensaver still watches the window after resuming";
}

TEST_F(LinuxSleepTest, AFailingScreensaverCommandIsReportedAndTheBuildGoesOn) {
    ScratchFolder scratch;
    const StandinCalls calls;
    // The script exits with 0 for "resume" and with 3 for anything else, so only the suspend call
    // fails.
    const std::string program = scratch.write(
        "xdg-screensaver", kRecordCall + "[ \"$1\" = resume ] && exit 0\nexit 3\n", true);
    // The program for the other host points nowhere, so that it cannot be run by mistake.
    const ScopedOverride programs(set_sleep_programs,
                                  {.xdg_screensaver = program, .caffeinate = "/nonexistent"});

    SleepReference reference = prevent_sleep(&logger_);

    // The window id is kept even though suspending failed, and because of it restoring still runs
    // the resume command.
    ASSERT_TRUE(reference.window_id);
    const std::string id = *reference.window_id;
    EXPECT_THAT(logger_.texts("err"), ElementsAre(unable("xdg-screensaver returned 3")));

    restore_sleep_policy(reference, &logger_);
    EXPECT_THAT(calls.lines(),
                ElementsAre("xdg-screensaver\tsuspend\t" + id, "xdg-screensaver\tresume\t" + id));
}

TEST_F(SleepTest, WithoutADisplayLinuxLogsTheFailureAndRestoresNothing) {
    const ScopedOverride host(set_platform, Platform::on_linux);
    ScratchFolder scratch;
    const StandinCalls calls;
    const ScopedOverride programs(
        set_sleep_programs, {.xdg_screensaver = scratch.write("xdg-screensaver", kRecordCall, true),
                             .caffeinate = "/nonexistent"});
    ScopedEnv no_display("DISPLAY", std::nullopt);

    SleepReference reference = prevent_sleep(&logger_);
    EXPECT_FALSE(reference.window_id);
    EXPECT_THAT(logger_.texts("err"), ElementsAre(unable("Cannot open the X display")));

    restore_sleep_policy(reference, &logger_);
    EXPECT_THAT(logger_.texts("std"), Contains("Resuming xdg-screensaver (wid #none)"));
    EXPECT_THAT(calls.lines(), IsEmpty());
}

TEST_F(SleepTest, MacHostRunsCaffeinateUntilRestored) {
    const ScopedOverride host(set_platform, Platform::on_darwin);
    ScratchFolder scratch;
    const std::string program = std::string(HOTSPOT_TEST_STANDINS) + "/caffeinate";
    const ScopedOverride programs(set_sleep_programs,
                                  {.xdg_screensaver = "/nonexistent", .caffeinate = program});
    ScopedEnv log("STANDIN_LOG", scratch / "calls");

    SleepReference reference = prevent_sleep(&logger_);
    ASSERT_TRUE(reference.caffeinate);
    // Copied now because restoring empties reference.caffeinate, while the checks after it still
    // need the number.
    const int pid = reference.caffeinate->pid();
    EXPECT_THAT(logger_.texts("std"), ElementsAre("Calling ['" + program + "', '-dsi']"));
    // The child writes its log after prevent_sleep() has returned, so the file may not exist yet.
    // The pid in the logged line shows that the handle belongs to the program itself and not to a
    // shell around it.
    ASSERT_TRUE(eventually([&] { return !file_lines(scratch / "calls").empty(); }));
    EXPECT_THAT(file_lines(scratch / "calls"),
                ElementsAre("caffeinate -dsi " + std::to_string(pid)));

    restore_sleep_policy(reference, &logger_);
    EXPECT_THAT(logger_.texts("std"),
                Contains(fmt::format("Stopping caffeinate process #{}", pid)));
    EXPECT_FALSE(reference.caffeinate);
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that was not
    // yet waited for would still be found, so ESRCH shows that it was reaped too.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "caffeinate still runs";
}

TEST_F(SleepTest, WindowsHostSetsTheThreadExecutionState) {
    const ScopedOverride host(set_platform, Platform::on_win32);
    // Declared before the override, whose lambda writes to it by reference, so that it outlives
    // the lambda.
    std::vector<std::uint32_t> states;
    const ScopedOverride execution_state(win32::set_execution_state_function,
                                         [&](std::uint32_t flags) {
                                             states.push_back(flags);
                                             // SetThreadExecutionState returns zero on failure, so
                                             // a nonzero value lets the caller see success.
                                             return 0x80000000u;
                                         });

    SleepReference reference = prevent_sleep(&logger_);
    restore_sleep_policy(reference, &logger_);

    // Exactly two calls are expected. The second drops the two low bits that the first one set and
    // keeps the high bit.
    EXPECT_THAT(states, ElementsAre(0x80000003u, 0x80000000u));
    EXPECT_THAT(logger_.texts("std"),
                ElementsAre("Setting ES_SYSTEM_REQUIRED mode to current thread",
                            "Restoring ES_CONTINUOUS mode to current thread"));
}

}  // namespace
}  // namespace hotspot
