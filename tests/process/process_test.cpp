/*
 * Runs the child-process functions against real programs such as sh, cat, sort and yes, and checks
 * the quoting, UTF-8 and line-splitting helpers on plain strings. A typical test starts a command,
 * then compares status, output lines and the entries collected by a RecordingLogger; a negative
 * status is the number of the signal that ended the child. Cleanup is checked from outside the
 * tested code, by signal 0, waitpid or a scan of /proc. Where a child has to tell its pid, its
 * script writes it to a scratch file that the test polls, since both run at the same time.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::ScratchFolder;
using Entry = RecordingLogger::Entry;
using namespace std::chrono_literals;

// Gives the log form of a list of lines: each raw_std entry ends in "\n", whatever line end the
// child wrote. The list is taken by value, so the caller's expected lines stay as they are.
std::vector<std::string> with_line_ends(std::vector<std::string> lines) {
    for (auto& line : lines) {
        line += "\n";
    }
    return lines;
}

SubprocessOptions with_stdin() {
    SubprocessOptions options;
    options.stdin_pipe = true;
    return options;
}

// A pid that no longer exists at all: reaped, not a zombie.
bool is_gone(int pid) {
    // Signal 0 delivers nothing and only checks that the pid exists. It succeeds on a zombie too,
    // so ESRCH proves that the child was reaped; errno counts only after the -1.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Our children that have ended but were never reaped.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // Entries that are no process, and processes that vanish after being listed, give no first
        // line and are skipped.
        if (!std::getline(in, stat)) {
            continue;
        }
        // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
        const auto close = stat.rfind(')');
        // In "42 (sh) Z 7 42" the last parenthesis is at index 6, the state at 8 and the parent's
        // pid starts at 10. The size check keeps both accesses inside the string.
        if (close == std::string::npos || close + 4 >= stat.size()) {
            continue;
        }
        const char state = stat[close + 2];
        const int ppid = std::stoi(stat.substr(close + 4));
        if (state == 'Z' && ppid == ::getpid()) {
            // stoi stops at the first blank, so the whole line yields its leading pid.
            zombies.push_back(std::stoi(stat));
        }
    }
    return zombies;
}

// Polls every 10 ms. The condition is tested before the clock, so it runs at least once, and a
// change during the last sleep still counts as success.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

int read_pid(const std::string& file) {
    int pid = 0;
    // The shell creates the file before echo fills it, so it can be missing or empty at first; it
    // is opened afresh on each try. After a time-out the expectation fails and 0 is returned.
    EXPECT_TRUE(eventually([&] { return (std::ifstream(file) >> pid) && pid > 0; }));
    return pid;
}

// Single quotes are the rule. Text with a single quote but no double quote gets double quotes;
// text with both keeps single quotes and escapes the inner one. Backslash, line feed and tab come
// out as two-character escapes, while "é" stays as it is.
TEST(ProcessListForm, WritesArgumentsAsQuotedLiterals) {
    const struct {
        Command cmd;
        std::string expected;
    } cases[] = {
        {{"/sbin/losetup", "--find"}, "['/sbin/losetup', '--find']"},
        {{}, "[]"},
        {{"x y.img", ""}, "['x y.img', '']"},
        {{"it's"}, R"(["it's"])"},
        {{R"(say "it's")"}, R"(['say "it\'s"'])"},
        {{R"(C:\dir\file)"}, R"(['C:\\dir\\file'])"},
        {{"two\nlines\t"}, R"(['two\nlines\t'])"},
        {{"caf\xc3\xa9"}, "['caf\xc3\xa9']"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list_form(c.cmd), c.expected);
    }
}

TEST(ProcessText, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A sequence that starts well but is cut short gives one replacement for all its bytes; a byte
    // that cannot belong to a sequence gives one of its own. So e2 82 becomes one, but ed a0 80
    // becomes three, because a0 may not follow ed. The last row passes a length, as a plain
    // literal would end at the NUL.
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"caf\xe9", "caf" + fffd},                        // Latin-1
        {"\xff\xfe", fffd + fffd},                        // never valid
        {"\xc0\xaf", fffd + fffd},                        // overlong "/"
        {"\xed\xa0\x80", fffd + fffd + fffd},             // surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xe2\x82", fffd},                               // cut short at the end
        {"\xe2\x82x", fffd + "x"},                        // cut short by ASCII
        {"\xf0\x9f\x98", fffd},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.bytes), c.expected) << c.bytes;
    }
}

TEST(ProcessText, LineEndsSplitAlsoAcrossChunks) {
    // "\n", "\r\n" and a lone "\r" each end one line. An end at the very end of the text adds no
    // empty line, while two in a row do give one.
    EXPECT_THAT(split_lines("a\nb\r\nc\rd"), ElementsAre("a", "b", "c", "d"));
    EXPECT_THAT(split_lines("a\n\nb\n"), ElementsAre("a", "", "b"));
    EXPECT_THAT(split_lines(""), IsEmpty());

    // A "\r" ends its line at once; a "\n" arriving next must not add a line.
    LineSplitter splitter;
    std::vector<std::string> lines;
    splitter.feed("one\r", lines);
    EXPECT_THAT(lines, ElementsAre("one"));
    // The leading "\n" belongs to the "\r" of the chunk before and is swallowed. "two" ends at the
    // first "\r", and the second one ends an empty line.
    splitter.feed("\ntwo\r\r", lines);
    splitter.feed("three", lines);
    EXPECT_EQ(splitter.partial(), "three");
    // "three" has no line end, so it is only partial until finish() turns it into a line.
    splitter.finish(lines);
    EXPECT_THAT(lines, ElementsAre("one", "two", "", "three"));
}

TEST(ProcessPrettyCall, LogsCallThenEveryLineOfBothStreamsInOrder) {
    RecordingLogger logger;
    const Command cmd{"sh", "-c", "echo one; echo two >&2; echo three"};
    // "two" goes to standard error, yet must appear between the other lines. Two separate pipes
    // would give no order between the streams.
    const CallResult result = subprocess_pretty_call(cmd, &logger);

    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.shell_result);
    EXPECT_THAT(result.lines, ElementsAre("one", "two", "three"));
    EXPECT_THAT(
        logger.entries(),
        ElementsAre(Entry{"std", "Call: ['sh', '-c', 'echo one; echo two >&2; echo three']"},
                    Entry{"raw_std", "one\n"}, Entry{"raw_std", "two\n"},
                    Entry{"raw_std", "three\n"}));
}

TEST(ProcessPrettyCall, ReturnsStatusAndLinesWithoutCheck) {
    // Without the check a failure is just a status. In the last row the shell kills itself with
    // signal 9, which gives -9 and no lines.
    const struct {
        Command cmd;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {{"/bin/true"}, 0, {}},
        {{"/bin/false"}, 1, {}},
        {{"sh", "-c", "echo oops >&2; exit 3"}, 3, {"oops"}},
        {{"sh", "-c", R"(printf 'a\r\nb\rc\nd')"}, 0, {"a", "b", "c", "d"}},
        {{"sh", "-c", "kill -9 $$"}, -SIGKILL, {}},
    };
    for (const auto& c : cases) {
        RecordingLogger logger;
        const CallResult result = subprocess_pretty_call(c.cmd, &logger);
        EXPECT_EQ(result.status, c.status) << list_form(c.cmd);
        EXPECT_EQ(result.lines, c.lines) << list_form(c.cmd);
        EXPECT_EQ(logger.texts("raw_std"), with_line_ends(c.lines)) << list_form(c.cmd);
    }
}

TEST(ProcessPrettyCall, CheckRaisesAfterLoggingTheOutput) {
    RecordingLogger logger;
    EXPECT_THAT(subprocess_pretty_check_call({"sh", "-c", "echo fine"}, &logger).lines,
                ElementsAre("fine"));

    try {
        subprocess_pretty_check_call({"/bin/false"}, &logger);
        FAIL() << "no exception";
    } catch (const CheckCallException& e) {
        EXPECT_STREQ(e.what(), "Process ['/bin/false'] failed");
    }
    try {
        // The third argument turns on the check that subprocess_pretty_check_call makes by itself.
        subprocess_pretty_call({"sh", "-c", "echo partial; exit 2"}, &logger, true);
        FAIL() << "no exception";
    } catch (const CheckCallException& e) {
        EXPECT_STREQ(e.what(), "Process ['sh', '-c', 'echo partial; exit 2'] failed");
    }
    // One logger served all the calls. "partial" is there although its call threw, so output is
    // logged before the exception; /bin/false adds nothing.
    EXPECT_THAT(logger.texts("raw_std"), ElementsAre("fine\n", "partial\n"));
}

TEST(ProcessPrettyCall, InvalidUtf8OutputIsReplacedInLogAndResult) {
    RecordingLogger logger;
    // The raw string hands the backslashes to the printf program, which turns \351 into byte e9
    // and \377 into ff. Neither forms valid UTF-8 here, so each becomes one replacement character.
    const auto result = subprocess_pretty_call({"printf", R"(caf\351\n\377ok\n)"}, &logger);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_THAT(result.lines, ElementsAre("caf" + fffd, fffd + "ok"));
    EXPECT_EQ(logger.texts("raw_std"), with_line_ends(result.lines));
}

TEST(ProcessPrettyCall, WithoutLoggerStillRuns) {
    // A null logger is allowed: the lines are still returned, and the check still throws.
    EXPECT_THAT(subprocess_pretty_call({"echo", "quiet"}, nullptr).lines, ElementsAre("quiet"));
    EXPECT_THROW(subprocess_pretty_check_call({"/bin/false"}, nullptr), CheckCallException);
}

TEST(ProcessPrettyCall, MissingProgramRaisesNamingItAndLogsNothing) {
    RecordingLogger logger;
    try {
        // A program that cannot be started is a system_error with the cause, not a status such as
        // the 127 a shell would return.
        subprocess_pretty_call({"/nonexistent/quarn-tool", "--help"}, &logger, true);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(e.what(), HasSubstr("/nonexistent/quarn-tool"));
    }
    EXPECT_THROW(subprocess_timed_output({"quarn-no-such-tool-on-path"}, &logger),
                 std::system_error);
    EXPECT_THROW(subprocess_external({"quarn-no-such-tool-on-path"}, &logger), std::system_error);
    EXPECT_THROW(start_logged({"quarn-no-such-tool-on-path"}, {}, &logger), std::system_error);
    // The call line is expected only for a start that worked, so after four failed starts the log
    // is still empty.
    EXPECT_THAT(logger.entries(), IsEmpty());
    // The scan covers all children of this process, so a failed start must have reaped whatever it
    // forked.
    EXPECT_THAT(zombie_children(), IsEmpty());
}

TEST(ProcessStartLogged, LogsTheCallAndLeavesTheOutputToTheCaller) {
    RecordingLogger logger;
    Subprocess child = start_logged({"sh", "-c", "echo mine"}, {}, &logger);
    EXPECT_EQ(child.read_line(), "mine");
    EXPECT_EQ(child.wait(), 0);
    // A caller's own line replaces the list form, which may hold a password.
    Subprocess secret = start_logged({"echo", "s3cret"}, {}, &logger, "Call: ['echo', '****']");
    EXPECT_EQ(secret.read_line(), "s3cret");
    EXPECT_EQ(secret.wait(), 0);

    // Only the call lines are logged; what the caller read itself does not show up.
    EXPECT_THAT(logger.entries(), ElementsAre(Entry{"std", "Call: ['sh', '-c', 'echo mine']"},
                                              Entry{"std", "Call: ['echo', '****']"}));
}

TEST(ProcessTimedOutput, ReturnsStandardOutputOnly) {
    RecordingLogger logger;
    const Command cmd{"sh", "-c", "echo out; echo err >&2; echo more"};
    // The error line is neither returned nor logged.
    EXPECT_THAT(subprocess_timed_output(cmd, &logger), ElementsAre("out", "more"));
    EXPECT_THAT(logger.entries(), ElementsAre(Entry{"std", "Getting output of " + list_form(cmd)}));

    // There is no check argument here: a non-zero status throws by default.
    EXPECT_THROW(subprocess_timed_output({"sh", "-c", "echo x; exit 4"}, nullptr),
                 CheckCallException);
}

// One child keeps writing nothing, the other closes its output and sleeps on:
// both reach the limit, by the read and by the wait.
TEST(ProcessTimedOutput, KillsAndReapsAChildPastTheLimit) {
    ScratchFolder scratch;
    const std::string pid_file = scratch / "pid";
    // "exec sleep" replaces the shell, so the pid in the file is that of the sleeper, and killing
    // it leaves no grandchild behind. In the second script "exec >&-" closes standard output
    // first: the read ends at once, and only the wait can reach the limit.
    const std::string scripts[] = {
        "echo $$ > " + pid_file + "; echo early; exec sleep 30",
        "echo $$ > " + pid_file + "; exec >&-; exec sleep 30",
    };
    for (const auto& script : scripts) {
        // Without this, read_pid could pick up the pid of the script before.
        std::filesystem::remove(pid_file);
        const auto start = std::chrono::steady_clock::now();
        try {
            subprocess_timed_output({"sh", "-c", script}, nullptr, 0.3);
            // ADD_FAILURE lets the loop go on to the next script, whereas FAIL would leave the
            // test.
            ADD_FAILURE() << "no time-out for " << script;
        } catch (const TimeoutExpired& e) {
            EXPECT_THAT(e.what(), HasSubstr("timed out after 0.3 seconds"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << script;
        const int pid = read_pid(pid_file);
        // Checked once, without polling: the child has to be reaped by the time the exception
        // arrives.
        EXPECT_TRUE(is_gone(pid)) << script;
    }
}

TEST(ProcessExternal, ReturnsAtOnceAndTheChildIsReapedLater) {
    ScratchFolder scratch;
    const std::string done = scratch / "done";
    RecordingLogger logger;
    const Command cmd{"sh", "-c", "sleep 0.3; echo $$ > " + done};
    const auto start = std::chrono::steady_clock::now();
    subprocess_external(cmd, &logger);
    // The child sleeps 300 ms before it writes the file, so returning within 250 ms shows that
    // nobody waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_THAT(logger.entries(), ElementsAre(Entry{"std", "Opening: " + list_form(cmd)}));

    const int pid = read_pid(done);
    // The shell writes its pid while still running, and it is reaped some time after it ends,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return is_gone(pid); }));
}

TEST(Subprocess, StandardInputPipeAndLineReader) {
    Subprocess cat({"cat"}, with_stdin());
    cat.write_stdin("first\nsecond\r\nthird");
    // cat ends only at the end of its input; with the pipe left open the last reads would wait
    // forever.
    cat.close_stdin();
    EXPECT_EQ(cat.read_line(), "first");
    EXPECT_EQ(cat.read_line(), "second");
    EXPECT_EQ(cat.read_line(), "third");
    // nullopt can mean the end of the output or a time-out; output_ended() tells them apart.
    EXPECT_EQ(cat.read_line(), std::nullopt);
    EXPECT_TRUE(cat.output_ended());
    EXPECT_EQ(cat.wait(), 0);
}

TEST(Subprocess, WritingToAChildThatEndedRaisesInsteadOfKillingUs) {
    Subprocess child({"/bin/true"}, with_stdin());
    // Waiting first makes sure that the reading end is closed, so the write must fail with EPIPE.
    // Under the default action for SIGPIPE it would end the test program instead.
    EXPECT_EQ(child.wait(), 0);
    try {
        child.write_stdin(std::string(1 << 20, 'x'));
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::broken_pipe);
    }
}

TEST(Subprocess, ReadLineTimesOutAndShowsThePrompt) {
    Subprocess child({"sh", "-c", "echo ready; printf 'login: '; exec sleep 30"});
    EXPECT_EQ(child.read_line(5s), "ready");
    // The prompt has no line end, so it is no line yet: the read times out and the text stays
    // available through partial_line().
    EXPECT_EQ(child.read_line(200ms), std::nullopt);
    EXPECT_FALSE(child.output_ended());
    EXPECT_EQ(child.partial_line(), "login: ");
    child.kill();
    EXPECT_EQ(child.wait(), -SIGKILL);
    int raw = 0;
    // ECHILD shows that wait() has already collected the child.
    EXPECT_EQ(::waitpid(child.pid(), &raw, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Subprocess, WaitForTimesOutThenTerminateEndsTheChild) {
    SubprocessOptions options;
    options.stdout_mode = Output::discard;
    Subprocess child({"sleep", "30"}, options);
    EXPECT_EQ(child.poll(), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.wait_for(200ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    child.terminate();
    EXPECT_EQ(child.wait_for(5s), -SIGTERM);
    // A child can be reaped only once, so the second wait has to return the remembered status.
    EXPECT_EQ(child.wait(), -SIGTERM);
    EXPECT_TRUE(is_gone(child.pid()));
}

TEST(Subprocess, DestroyingARunningChildKillsAndReapsIt) {
    int pid = 0;
    {
        Subprocess child({"sleep", "30"});
        pid = child.pid();
        // The move hands the child over. Both objects are destroyed at the end of the block, and
        // the child must be gone right then, without polling.
        Subprocess moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(is_gone(pid));
}

TEST(Subprocess, ReadsBothStreamsTogetherWithoutBlocking) {
    // Far more error output than a pipe holds: reading standard output alone
    // first would wait forever on a child blocked writing its errors.
    SubprocessOptions options;
    options.stderr_mode = Output::capture;
    // 100000 lines of "err" plus line feed are 400000 bytes, against the 65536 a Linux pipe holds
    // by default.
    Subprocess child({"sh", "-c", "echo start; yes err | head -n 100000 >&2; echo end"}, options);
    std::vector<std::string> out;
    int err_lines = 0;
    child.read_lines([&](Subprocess::Stream stream, const std::string& line) {
        if (stream == Subprocess::Stream::out) {
            out.push_back(line);
        } else if (line == "err") {
            ++err_lines;
        }
    });
    EXPECT_THAT(out, ElementsAre("start", "end"));
    EXPECT_EQ(err_lines, 100000);
    EXPECT_EQ(child.wait(), 0);
}

TEST(Subprocess, EnvironmentAdditionsProcessGroupAndClosedDescriptors) {
    // A descriptor opened without close-on-exec, as a careless library would.
    const int stray = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 exist in the child anyway, so only a number from 3 up can show a leak.
    // This also catches a failed open.
    ASSERT_GE(stray, 3);
    const char* home_variable = std::getenv("HOME");
    const std::string home = home_variable != nullptr ? home_variable : "";
    // The script prints one line per question: the variables, the process group (field 5 of the
    // stat line) and whether the stray descriptor exists in the shell.
    const std::string script =
        "echo \"$QUARN_EXTRA|$HOME\"; "
        "cut -d' ' -f5 /proc/$$/stat; "
        "test -e /proc/$$/fd/" +
        std::to_string(stray) + " && echo leaked || echo closed";
    SubprocessOptions options;
    options.environment = {{"QUARN_EXTRA", "on"}};
    options.startup.new_process_group = true;
    Subprocess child({"sh", "-c", script}, options);
    const auto first = child.read_line();
    const auto group = child.read_line();
    const auto fd_state = child.read_line();
    EXPECT_EQ(child.wait(), 0);
    ::close(stray);

    // HOME must still be there: the given environment adds to the inherited one and does not
    // replace it.
    EXPECT_EQ(first, "on|" + home);
    // The leader of a new process group has a group id equal to its pid.
    EXPECT_EQ(group, std::to_string(child.pid()));
    EXPECT_EQ(fd_state, "closed");
}

TEST(Subprocess, PipelineFeedsOneChildsOutputToTheNextAndEndsWhenTheReaderStops) {
    Subprocess writer({"sh", "-c", "printf 'b\\na\\n'"});
    SubprocessOptions reading;
    // Hands the writer's output to the new child. It can be given away only once, so a second
    // reader below is refused.
    reading.stdin_from = &writer;
    Subprocess sorter({"sort"}, reading);
    EXPECT_EQ(sorter.read_line(), "a");
    EXPECT_EQ(sorter.read_line(), "b");
    EXPECT_EQ(sorter.read_line(), std::nullopt);
    EXPECT_EQ(sorter.wait(), 0);
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_THROW(Subprocess({"cat"}, reading), std::invalid_argument);  // output handed over

    // A reader that stops early must not leave an endless writer blocked.
    Subprocess endless({"yes"});
    reading.stdin_from = &endless;
    Subprocess first({"head", "-n", "1"}, reading);
    EXPECT_EQ(first.read_line(), "y");
    EXPECT_EQ(first.wait(), 0);
    // yes gets SIGPIPE only when no process holds the reading end any more. A copy left open here
    // would let it fill the pipe and block until the limit.
    EXPECT_EQ(endless.wait_for(10s), -SIGPIPE);
}

TEST(Subprocess, RejectsCommandsThatCannotWork) {
    // An empty command names no program to start.
    EXPECT_THROW(Subprocess({}), std::invalid_argument);
    SubprocessOptions merged_out;
    merged_out.stdout_mode = Output::merge;
    EXPECT_THROW(Subprocess({"true"}, merged_out), std::invalid_argument);
}

}  // namespace
}  // namespace hotspot
