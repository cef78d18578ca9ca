/*
 * Checks how commands gain administrator rights on each platform: through the shell's runas verb
 * on Windows, an osascript prompt on macOS, and sudo or pkexec elsewhere. The platform is
 * overridden for a scope and the Windows shell is replaced by a recorder, so these paths run on
 * one host. The later fixture puts small scripts named sudo and pkexec first on PATH and lets the
 * real process runner pick between them. Platform, shell functions and PATH are shared by the
 * process, so an override must end with its test.
 */
#include "process/elevation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "process/win32_shell.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/cli_logger.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::ScopedOverride;
using testing::ScratchFolder;
using ::testing::StartsWith;
using Entry = RecordingLogger::Entry;

// The defaulted comparison lets a matcher check a whole call at once, including the show command.
struct ShellCall {
    std::string verb;
    std::string file;
    std::string parameters;
    int show_command;
    bool operator==(const ShellCall&) const = default;
};

// Replaces the Windows shell for a test: it records its calls and answers
// `shell_answer`.
class ElevationTest : public ::testing::Test {
  protected:
    // These three must stay above shell_, whose lambdas use them through this. Members are
    // destroyed in reverse order, so the override goes away while they still exist.
    std::vector<ShellCall> calls_;
    int shell_answer_ = 42;
    bool shell_admin_ = false;

  private:
    ScopedOverride<win32::ShellFunctions> shell_{
        win32::set_shell_functions,
        {
            .shell_execute =
                [this](const std::string& verb, const std::string& file,
                       const std::string& parameters, int show) {
                    calls_.push_back({verb, file, parameters, show});
                    return shell_answer_;
                },
            .is_user_an_admin = [this] { return shell_admin_; },
        }};
};

// The program is passed as the file and does not appear in the parameters. Every argument is put
// in quotes and joined with a blank, so "a b" and "c" become "a b" "c", and a command without
// arguments gives an empty string.
TEST_F(ElevationTest, WindowsRunasQuotesEachArgument) {
    const ScopedOverride host(set_platform, Platform::on_win32);
    const struct {
        Command cmd;
        std::string parameters;
    } cases[] = {
        {{"prog", "a b", "c"}, R"("a b" "c")"},
        {{"prog"}, ""},
        {{R"(C:\imdisk\install.cmd)", R"(say "hi")", ""}, R"("say "hi"" "")"},
    };
    for (const auto& c : cases) {
        // The recorder adds to its list, so without clearing it the second case would also see the
        // first one's call.
        calls_.clear();
        EXPECT_EQ(run_as_win_admin(c.cmd, nullptr), 42);
        EXPECT_THAT(calls_, ElementsAre(ShellCall{"runas", c.cmd[0], c.parameters, 1}));
    }
}

// Of the two low shell codes tried here, 5 is turned into an exception while 2 is returned to the
// caller, who has to look at it.
TEST_F(ElevationTest, WindowsRefusedElevationIsAPermissionError) {
    const ScopedOverride host(set_platform, Platform::on_win32);
    shell_answer_ = 5;
    try {
        run_as_win_admin({"prog", "x"}, nullptr);
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
    }
    shell_answer_ = 2;  // file not found: handed back, not raised
    EXPECT_EQ(run_as_win_admin({"prog"}, nullptr), 2);
}

// A nonzero status would normally fail a checked call, yet 42 is returned here. It is the shell's
// answer and not the program's exit status, and shell_result tells the caller so. No output comes
// back, so lines stays empty.
TEST_F(ElevationTest, WindowsAdminCallReturnsTheShellCodeAtOnce) {
    const ScopedOverride host(set_platform, Platform::on_win32);
    RecordingLogger logger;
    const CallResult result = subprocess_pretty_check_call({"net", "start", "imdisk"}, &logger,
                                                           /*as_admin=*/true);
    EXPECT_TRUE(result.shell_result);
    EXPECT_EQ(result.status, 42);
    EXPECT_THAT(result.lines, IsEmpty());
    EXPECT_THAT(calls_, ElementsAre(ShellCall{"runas", "net", R"("start" "imdisk")", 1}));
    EXPECT_THAT(logger.entries(),
                ElementsAre(Entry{"std", "Call (as admin): ['net', 'start', 'imdisk']"}));
}

TEST_F(ElevationTest, IsAdminAsksTheShellOnWindowsAndTheUserIdElsewhere) {
    {
        // The block ends this override before the loop installs others. shell_admin_ is read at
        // each call, so changing it takes effect without a new override.
        const ScopedOverride host(set_platform, Platform::on_win32);
        EXPECT_FALSE(is_admin());
        shell_admin_ = true;
        EXPECT_TRUE(is_admin());
    }
    for (const char* name : {"linux", "darwin"}) {
        const ScopedOverride host(set_platform, platform_from_name(name));
        // Comparing with the real user id lets the test pass both as root and as an ordinary user.
        EXPECT_EQ(is_admin(), ::getuid() == 0) << name;
    }
}

TEST_F(ElevationTest, StartupOptionsOnlyOnWindows) {
    const struct {
        const char* host = nullptr;
        StartupInfo expected;
    } cases[] = {
        {"win32", {.hide_window = true, .new_process_group = true}},
        {"linux", {.hide_window = false, .new_process_group = false}},
        {"darwin", {.hide_window = false, .new_process_group = false}},
    };
    for (const auto& c : cases) {
        const ScopedOverride host(set_platform, platform_from_name(c.host));
        EXPECT_EQ(startup_info_args(), c.expected) << c.host;
    }
}

// The second argument says whether a window is asking. Without one the answer is sudo, whatever
// the platform. With one it is pkexec on Linux, while Windows throws, since elevation there goes
// through run_as_win_admin and has no command prefix.
TEST_F(ElevationTest, AdminCommandByCallerAndHost) {
    const Command cmd{"/sbin/losetup", "--find"};
    for (const char* name : {"linux", "darwin", "win32"}) {
        const ScopedOverride host(set_platform, platform_from_name(name));
        EXPECT_THAT(get_admin_command(cmd, false, nullptr),
                    ElementsAre("sudo", "/sbin/losetup", "--find"))
            << name;
    }
    {
        const ScopedOverride host(set_platform, Platform::on_linux);
        EXPECT_THAT(get_admin_command(cmd, true, nullptr),
                    ElementsAre("pkexec", "/sbin/losetup", "--find"));
    }
    const ScopedOverride host(set_platform, Platform::on_win32);
    EXPECT_THROW(get_admin_command(cmd, true, nullptr), std::logic_error);
}

// The script the macOS prompt runs, read back from the returned command.
std::string script_of(const Command& elevated) {
    // The script path is what remains of the third argument once this prefix and the suffix are
    // cut off, so both must match the prompt text to the character.
    const std::string prefix = "do shell script \"/bin/bash ";
    const std::string suffix = "\" with administrator privileges";
    // ASSERT needs a function returning void, so EXPECT is used here. If the command is too short,
    // at() throws instead of reading past the end.
    EXPECT_EQ(elevated.size(), 3U);
    EXPECT_EQ(elevated.at(0), "/usr/bin/osascript");
    EXPECT_EQ(elevated.at(1), "-e");
    const std::string& text = elevated.at(2);
    EXPECT_THAT(text, StartsWith(prefix));
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// Both output streams are appended to the given log file, and only the argument with a blank gets
// quotes. A status of 1 from the command becomes exit status 11 of the script.
TEST_F(ElevationTest, MacScriptWithLogFile) {
    const ScopedOverride host(set_platform, Platform::on_darwin);
    RecordingLogger logger;
    const Command elevated =
        get_admin_command({"etcher", "-d", "/dev/disk2", "x y.img"}, true, &logger, "/tmp/l.log");
    const std::string expected =
        "#!/bin/bash\n"
        "\n"
        "etcher -d /dev/disk2 'x y.img' 1>>/tmp/l.log 2>>/tmp/l.log\n"
        "\n"
        "if [ $? -eq 1 ]; then\n"
        "    echo \"!!! echer returned 1\" 2>>/tmp/l.log\n"
        "    exit 11\n"
        "fi\n"
        "\n";
    // The script is logged in one raw entry, and the same text must be found in the file below.
    EXPECT_THAT(logger.entries(), ElementsAre(Entry{"raw_std", expected}));

    // get_admin_command leaves the script on disk because the returned command still has to run
    // it. Nothing runs it here, so the test reads it and then removes it.
    const std::filesystem::path script = script_of(elevated);
    EXPECT_EQ(script.extension(), ".sh");
    EXPECT_EQ(script.parent_path(), std::filesystem::temp_directory_path());
    std::stringstream written;
    written << std::ifstream(script).rdbuf();
    std::filesystem::remove(script);
    EXPECT_EQ(written.str(), expected);
}

// An empty argument becomes '' so that it is not lost. An apostrophe closes the quotes, appears in
// double quotes and reopens them, so it's turns into 'it'"'"'s'. In single quotes $HOME;rm is
// neither expanded nor split into two commands.
TEST_F(ElevationTest, MacScriptWithoutLogFileQuotesForTheShell) {
    const ScopedOverride host(set_platform, Platform::on_darwin);
    RecordingLogger logger;
    const Command elevated =
        get_admin_command({"etcher", "", "it's", "a_b@c%d+e=f:g,h./-", "$HOME;rm"}, true, &logger);
    // The text is checked through the log this time, so the file can go at once.
    std::filesystem::remove(script_of(elevated));

    const auto raw = logger.texts("raw_std");
    ASSERT_EQ(raw.size(), 1U);
    std::vector<std::string> lines;
    std::stringstream in(raw[0]);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 9U);
    // Without a log file both redirections are empty, but the blanks that separated them stay,
    // hence two at the end of this line and one at the end of the echo line.
    EXPECT_EQ(lines[2], R"(etcher '' 'it'"'"'s' a_b@c%d+e=f:g,h./- '$HOME;rm'  )");
    EXPECT_EQ(lines[5], R"(    echo "!!! echer returned 1" )");
}

// Stand-in sudo and pkexec first on PATH tell which one the runner picked.
class ElevationCallTest : public ElevationTest {
  protected:
    void SetUp() override {
        for (const char* tool : {"sudo", "pkexec"}) {
            // Each script prints its own name and then its arguments, so the output shows which
            // tool was started. The last argument makes the file executable.
            scratch_.write(tool, std::string("#!/bin/sh\necho ") + tool + " \"$@\"\n", true);
        }
        // The value is copied before setenv runs, since the pointer from getenv may not survive a
        // change. An unset PATH is treated as empty.
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", (scratch_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    // This also undoes the extra folder that one test puts in front of PATH itself.
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  private:
    ScratchFolder scratch_;
    std::string saved_path_;
    // The choice between sudo and pkexec belongs to Linux, so the platform is set for the whole
    // test, whatever the host.
    ScopedOverride<Platform> platform_{set_platform, Platform::on_linux};
};

// A window logger that happens to derive from the console one, and says
// that it is no console.
class DerivedConsoleLogger : public CLILogger {
  public:
    using CLILogger::CLILogger;
    // The choice must rest on this answer and not on the type: a test for CLILogger by cast would
    // take this logger for a console.
    bool is_console() const override { return false; }
};

TEST_F(ElevationCallTest, ConsoleCallersUseSudoTheWindowPkexec) {
    std::ostringstream console_out;
    CLILogger console(console_out);
    DerivedConsoleLogger derived(console_out);
    RecordingLogger window;
    // A null logger counts as a console caller and gets sudo. Both loggers that are not consoles
    // get pkexec, although one of them derives from CLILogger.
    const struct {
        Logger* logger;
        const char* tool;
    } cases[] = {
        {nullptr, "sudo"},
        {&console, "sudo"},
        {&derived, "pkexec"},
        {&window, "pkexec"},
    };
    for (const auto& c : cases) {
        const auto result = subprocess_pretty_call({"echo", "a b"}, c.logger, false, true);
        EXPECT_THAT(result.lines, ElementsAre(std::string(c.tool) + " echo a b")) << c.tool;
    }
    // echo joins its arguments with blanks, so the output above cannot show that "a b" stayed one
    // argument. The logged call does.
    EXPECT_THAT(window.texts("std"), ElementsAre("Call: ['pkexec', 'echo', 'a b']"));
}

TEST_F(ElevationCallTest, RefusedPromptIsAFailedCheck) {
    ScratchFolder tools;
    // This folder is put in front of the fixture's, so its pkexec is found first. It refuses the
    // way a declined prompt does, with a message on standard error and status 126.
    tools.write("pkexec", "#!/bin/sh\necho 'Not authorized' >&2\nexit 126\n", true);
    ::setenv("PATH", (tools.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
    RecordingLogger window;
    try {
        subprocess_pretty_check_call({"/sbin/losetup", "-d", "/dev/loop9"}, &window, true);
        FAIL() << "no exception";
    } catch (const CheckCallException& e) {
        // The exception names the command as it was really started, with pkexec in front, and not
        // as the caller gave it.
        EXPECT_STREQ(e.what(), "Process ['pkexec', '/sbin/losetup', '-d', '/dev/loop9'] failed");
    }
    // Standard error reaches the logger too, so the reason for the refusal is not lost when the
    // check throws.
    EXPECT_THAT(window.texts("raw_std"), ElementsAre("Not authorized\n"));
}

}  // namespace
}  // namespace hotspot
