/*
 * Checks how a logger tracks an installation's progress and what it prints. TestLogger collects
 * the output in a string and takes the time from a clock the test sets, so whole lines and
 * durations can be compared exactly. A case moves the log on through start, stage, progress or
 * ansible, then looks at the queries or at the last lines printed. Order matters, since progress
 * and task lines count for the stage set before them. The last two cases compare the raw text,
 * with and without escape sequences.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "util/cli_logger.hpp"

namespace hotspot {
namespace {

// A console logger writing into a string, with a clock the test moves.
class TestLogger : public CLILogger {
  public:
    // Colours must be switched on here: a string stream gets no escape sequences by itself, and
    // plain_lines recognises a stamped line by its escape.
    TestLogger() : CLILogger(out) { set_colours(true); }
    std::ostringstream out;
    DateTime clock = DateTime(std::chrono::seconds(1800000000));
    void advance(int seconds) { clock += std::chrono::seconds(seconds); }
    // Lines printed, escape sequences and time stamps removed.
    std::vector<std::string> plain_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("\x1b[00;")) {
                // The first "] " ends the time stamp, so this drops the colour and the stamp
                // together.
                line = line.substr(line.find("] ") + 2);
                // The closing sequence, escape plus "[00m", is five characters long.
                line = line.substr(0, line.size() - 5);
            }
            lines.push_back(line);
        }
        return lines;
    }

  protected:
    // Durations follow this clock, so they change by advance() and not by how long the test takes.
    DateTime now() const override { return clock; }
};

TEST(ProgressHelper, StageLineAndOverallProgress) {
    TestLogger log;
    log.update();
    EXPECT_EQ(log.plain_lines().back(), "[STAGE 0/5: Preparations - 0%]");
    // With true the run has a sixth stage, the SD-card creation; with false it has five, as before
    // any start.
    log.start(true);
    log.update();
    EXPECT_EQ(log.plain_lines().back(), "[STAGE 0/6: Preparations - 0%]");

    log.start(false);
    log.stage("download");
    log.progress(1, 2);
    // One stage done and half of the second: (1 + 1/2) / 5 = 30%.
    EXPECT_EQ(log.plain_lines().back(), "[STAGE 2/5: Download contents - 30%]");
    log.stage("move");
    log.progress(1);
    EXPECT_DOUBLE_EQ(log.get_overall_progress(), 1.0);
    EXPECT_EQ(log.plain_lines().back(), "[STAGE 5/5: Post-process contents (virtualized) - 100%]");

    log.start(true);
    log.stage("write");
    // A stage just entered adds nothing yet: five of six done is 83%.
    EXPECT_EQ(log.plain_lines().back(), "[STAGE 6/6: SD-card creation - 83%]");
    EXPECT_EQ(log.get_stage_string("copy"), "[4/6] Copy contents onto image");
    // An unknown id falls back to stage 0 instead of failing.
    EXPECT_EQ(log.get_stage_string("other"), "[0/6] Preparations");
}

TEST(ProgressHelper, ProgressValuesOutsideTheRangeAreUndetermined) {
    TestLogger log;
    log.stage("master");
    // A zero total counts as finished, so 5 of 0 gives 1.0. A missing count, or a quotient outside
    // 0 to 1 such as 3/2 or -1/2, stores no value.
    const std::vector<std::tuple<std::optional<double>, double, std::optional<double>>> cases = {
        {5, 0, 1.0},  {3, 2, std::nullopt}, {std::nullopt, 1, std::nullopt},
        {1, 4, 0.25}, {0, 1, 0.0},          {-1, 2, std::nullopt},
    };
    for (const auto& [num, den, stored] : cases) {
        log.progress(num, den);
        EXPECT_EQ(log.stage_progress(), stored);
    }
}

TEST(ProgressHelper, ReadsThePlaybookTaskList) {
    // In this text ^ stands where a line would end.
    const std::string head = "### TASKS ### ^playbook: main.yml^^  play #1 (all): all\tTAGS: []^";
    const std::string good = head + "    tasks:^      grow\tTAGS: [resize]^      reboot\tTAGS: []";
    EXPECT_EQ(parse_task_list(good), (std::vector<std::string>{"grow", "reboot"}));
    EXPECT_EQ(parse_task_list(good + "^"), std::nullopt);  // an empty last piece
    // The task is indented by three blanks, not six as in the good list, and that rejects the
    // whole list.
    EXPECT_EQ(parse_task_list(head + "    tasks:^   short\tTAGS: []"), std::nullopt);

    // The name runs to the bracket before the asterisks, so brackets inside it survive. The
    // asterisks are required and nothing may follow them.
    EXPECT_EQ(parse_task_start("TASK [role : do [x]] ****"), "role : do [x]");
    EXPECT_EQ(parse_task_start("TASK [grow] "), std::nullopt);
    EXPECT_EQ(parse_task_start("TASK [grow] ***x"), std::nullopt);

    TestLogger log;
    log.stage("download");
    log.ansible(good);
    log.ansible("TASK [grow] ***");
    EXPECT_EQ(log.tasks(), std::nullopt);  // only setup and move read tasks
    EXPECT_EQ(log.plain_lines().back(), "TASK [grow] ***");

    log.stage("setup");
    log.ansible(good);
    log.ansible("TASK [reboot] *****");
    // reboot is the second of two tasks: one task lies behind it when it starts, so 1/2.
    EXPECT_EQ(log.stage_progress(), 0.5);
    const auto lines = log.plain_lines();
    // One task line gives three lines of output: the line itself, the step, and the stage line,
    // where (2 + 1/2) / 5 makes 50%.
    EXPECT_EQ(lines[lines.size() - 3], "TASK [reboot] *****");
    EXPECT_EQ(lines[lines.size() - 2], "--> reboot");
    EXPECT_EQ(lines.back(), "[STAGE 3/5: Image configuration (virtualized) - 50%]");

    // The second run of the stage keeps the first list: unknown tasks are
    // steps that leave the progress where it was.
    log.ansible(head + "    tasks:^      other\tTAGS: []");
    log.ansible("TASK [other] ***");
    // The step is the last line here: an unknown task prints no new stage line.
    EXPECT_EQ(log.plain_lines().back(), "--> other");
    EXPECT_EQ(log.stage_progress(), 0.5);

    // Entering another stage drops the task list.
    log.stage("copy");
    EXPECT_EQ(log.tasks(), std::nullopt);
}

TEST(ProgressHelper, SummaryListsTheStagesLeft) {
    TestLogger log;
    log.start(false);
    log.stage("init");
    log.advance(5);
    log.stage("master");
    log.advance(125);
    log.stage("download");
    log.advance(10);
    log.failed("disk full");
    log.summary();
    const auto lines = log.plain_lines();
    const auto at = std::find(lines.begin(), lines.end(), "*** DURATIONS SUMMARY ***");
    ASSERT_NE(at, lines.end());
    // The heading, two stages and the total. The init stage gets no line of its own, although its
    // duration is recorded.
    ASSERT_EQ(lines.end() - at, 4) << log.out.str();
    EXPECT_TRUE(at[1].starts_with("[1/5] Retrieve Master Image: 2 minutes and 5 seconds ("))
        << at[1];
    EXPECT_TRUE(at[2].starts_with("[2/5] Download contents: 10 seconds (")) << at[2];
    // The total still includes the init stage: 5 + 125 + 10 = 140 seconds.
    EXPECT_TRUE(at[3].starts_with("TOTAL: 2 minutes and 20 seconds (")) << at[3];
    EXPECT_NE(log.out.str().find("Installation failed: disk full"), std::string::npos);
    EXPECT_TRUE(log.durations().contains("init"));
}

// Sets a stage, a progress value, the writing flag and an end first, so that each query below
// would show what reset left behind.
TEST(ProgressHelper, ResetForgetsTheRun) {
    TestLogger log;
    log.start(true);
    log.stage("copy");
    log.progress(1, 3);
    log.complete();
    log.reset();
    EXPECT_EQ(log.stage_id(), "init");
    EXPECT_FALSE(log.will_write());
    EXPECT_TRUE(log.durations().empty());
    EXPECT_EQ(log.ended_on(), std::nullopt);
    EXPECT_EQ(log.stage_progress(), std::nullopt);
}

TEST(ProgressHelper, QueriesAreSafeFromAnotherThread) {
    TestLogger log;
    std::atomic<bool> done = false;
    // A failed ASSERT returns from this lambda only, so the thread still ends and can be joined.
    std::thread reader([&] {
        while (!done) {
            const double p = log.get_overall_progress();
            ASSERT_GE(p, 0.0);
            ASSERT_LE(p, 1.0);
            (void)log.stage_name();
            (void)log.durations();
        }
    });
    for (int i = 0; i < 300; ++i) {
        log.stage(STAGES[i % STAGES.size()].id);
        // Runs from 0/6 to 6/6, which stays within the range the reader checks.
        log.progress(i % 7, 6);
    }
    // Must come before the join, or the reader would loop on and the join would not return.
    done = true;
    reader.join();
}

TEST(CLILogger, ColoursAndTimeStamps) {
    TestLogger log;
    log.step("fetching");
    log.err("broken");
    log.succ("fine");
    log.std("plain");
    log.raw_std("raw");
    log.flash("50%");
    log.complete();
    const std::string stamp = "[" + format_time_of_day(log.clock) + "] ";
    // Only step, err, succ and complete carry a colour and a stamp. raw_std adds no line end and
    // flash ends in a carriage return, so "raw" and "50%" share a line.
    EXPECT_EQ(log.out.str(), "\x1b[00;34m" + stamp + "--> fetching\x1b[00m\n" +  //
                                 "\x1b[00;31m" + stamp + "broken\x1b[00m\n" +    //
                                 "\x1b[00;32m" + stamp + "fine\x1b[00m\n" +      //
                                 "plain\nraw50%\r" +                             //
                                 "\x1b[00;32m" + stamp + "Installation succeded.\x1b[00m\n");
    // The second argument replaces the line end.
    log.std("no end", "");
    EXPECT_TRUE(log.out.str().ends_with("\nno end"));
}

// Off a terminal: no escape sequences (the stamp stays); details only when
// verbose; a failure's summary says how to see them.
TEST(CLILogger, PlainOffATerminalAndDetailsOnlyWhenVerbose) {
    std::ostringstream out;
    {
        CLILogger log(out);
        log.err("broken");
        log.detail("Call: ['qemu-img', 'info']");
        log.raw_detail("qemu-img's output\n");
        log.failed("the disk is full");
        log.set_verbose(true);
        log.detail("Call: ['sfdisk']");
        log.raw_detail("sfdisk's output\n");
        log.failed("the disk is full");
    }
    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_NE(text.find("] broken\n"), std::string::npos) << text;
    // Covers both detail calls made before set_verbose: neither may leave a trace.
    EXPECT_EQ(text.find("qemu-img"), std::string::npos) << text;
    EXPECT_NE(text.find("] Installation failed: the disk is full (run it again with --verbose to "
                        "see every program it called and the error's trace)\n"),
              std::string::npos)
        << text;
    // The last bracket opens the stamp of the final failure line. Its 11 characters, "[HH:MM:SS]
    // ", are copied from the output, so the real time does not matter. The verbose message carries
    // no hint.
    EXPECT_TRUE(text.ends_with("Call: ['sfdisk']\nsfdisk's output\n" +
                               text.substr(text.rfind('['), 11) +
                               "Installation failed: the disk is full\n"))
        << text;
}

}  // namespace
}  // namespace hotspot
