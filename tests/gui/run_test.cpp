// The run window and its logger, on a real X server: lines from a worker
// thread, the progress bar, and the controls of a running and ended build.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fmt/format.h"
#include "gui/failure_advice.hpp"
#include "gui/gui_logger.hpp"
#include "host/sysreq.hpp"
#include "support/app_fixture.hpp"
#include "support/gui_helpers.hpp"
#include "support/scoped_override.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using gui::Application;
using ::testing::HasSubstr;
using ::testing::Not;

// The log's lines, time stamps left out.
std::vector<std::string> log_lines(Application& app) {
    // The log text is cut at each newline, and the newline is left out of the entry. Text that
    // ends in a newline gives no empty last entry, because start then equals the size and the loop
    // ends. A line that does not open with "[" is kept whole.
    std::vector<std::string> lines;
    const std::string text = app.logger().log_text();
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // The first "] " closes the time stamp, so brackets further on survive: a stamped progress
        // line comes back as "[....    ] 50%\r", with its own brackets intact.
        const auto stamp_end = line.find("] ");
        lines.push_back(line.starts_with("[") && stamp_end != std::string::npos
                            ? line.substr(stamp_end + 2)
                            : line);
        start = end + 1;
    }
    return lines;
}

// The tag names on the first character of the first line holding `text`.
std::vector<std::string> tags_of(Application& app, const std::string& text) {
    // The search covers the whole buffer, text hidden by a tag included, so it can ask about lines
    // the user does not see at the moment. An empty result stands both for text without tags and
    // for text that was not found.
    auto buffer = app.logger().buffer();
    Gtk::TextIter match_start;
    Gtk::TextIter match_end;
    std::vector<std::string> names;
    if (buffer->begin().forward_search(text, Gtk::TEXT_SEARCH_TEXT_ONLY, match_start, match_end)) {
        for (const auto& tag : match_start.get_tags()) {
            names.push_back(tag->property_name().get_value());
        }
    }
    return names;
}

// Looks in the logger's full text, which keeps the lines trimmed from the view and the hidden
// details. The tests use it as the condition for run_until(), since lines sent by a worker need
// the main loop to arrive.
bool log_holds(Application& app, const std::string& text) {
    return app.logger().log_text().find(text) != std::string::npos;
}

TEST(RunLogger, ProgressLineFollowsTheAmounts) {
    // The bar is 58 cells wide and the dots are rounded down: 1% of 58 is 0.58 and gives no dot,
    // 2% is 1.16 and gives one, 50% gives 29. An unfinished line ends in "\r" and a full one in
    // "\n". Amounts past the total are held at 100%, and a negative total gives a text without any
    // line end.
    const std::string blanks58(58, ' ');
    const struct {
        double current;
        double total;
        std::string line;
    } cases[] = {
        {0, 100, "[" + blanks58 + "] 0%\r"},
        {1, 100, "[" + blanks58 + "] 1%\r"},
        {2, 100, "[." + std::string(57, ' ') + "] 2%\r"},
        {50, 100, "[" + std::string(29, '.') + std::string(29, ' ') + "] 50%\r"},
        {100, 100, "[" + std::string(58, '.') + "] 100%\n"},
        {150, 100, "[" + std::string(58, '.') + "] 100%\n"},
        {5, -1, "unknown size"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::Logger::progress_line(c.current, c.total), c.line)
            << c.current << "/" << c.total;
    }
}

TEST(RunLogger, WorkerLinesLandInCallOrderWithTheirTags) {
    auto app = make_application();
    auto& logger = app->logger();
    // 3000 is a multiple of four, so the last number sent through step() is 2997, that is kLines -
    // 3, which the progress bar check at the end counts on. Change this value and that check has
    // to follow.
    constexpr int kLines = 3000;
    std::thread worker([&] {
        for (int i = 0; i < kLines; ++i) {
            switch (i % 4) {
                case 0:
                    logger.std(fmt::format("line {}", i));
                    break;
                case 1:
                    logger.step(fmt::format("line {}", i));
                    break;
                case 2:
                    logger.err(fmt::format("line {}", i));
                    break;
                default:
                    logger.raw_std(fmt::format("line {}", i));
            }
        }
        // Repeated progress lines are written once; an unknown size once.
        for (int i = 0; i < 3; ++i) {
            logger.ascii_progressbar(50, 100);
        }
        for (int i = 0; i < 3; ++i) {
            logger.ascii_progressbar(7, -1);
        }
        // Lines keep their order, so once this one is in the log all the earlier ones are too.
        // That makes it the mark to wait for.
        logger.succ("the end");
    });
    // Joining blocks the thread that runs the main loop, so this works as long as the logger's
    // calls do not wait for that loop. The lines are then written while run_until() runs it.
    worker.join();
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "the end"); }));

    const auto lines = log_lines(*app);
    // An ASSERT, because the checks below index into the lines up to kLines + 1.
    ASSERT_EQ(lines.size(), kLines + 3U);  // the lines, two progress lines, the end  // the lines,
                                           // two progress lines, the end, ""
    for (int i = 0; i < kLines; ++i) {
        // step() puts "--> " before its text; the other three kinds keep the text as given.
        // raw_std() is given no newline here and its text still ends up on a line of its own.
        const std::string expected = (i % 4 == 1 ? "--> " : "") + fmt::format("line {}", i);
        ASSERT_EQ(lines[static_cast<std::size_t>(i)], expected);
    }
    EXPECT_EQ(lines[kLines], "[" + std::string(29, '.') + std::string(29, ' ') + "] 50%\r");
    EXPECT_EQ(lines[kLines + 1], "unknown size");
    EXPECT_EQ(tags_of(*app, "--> line 1\n"), std::vector<std::string>{"step"});
    EXPECT_EQ(tags_of(*app, "line 2\n"), std::vector<std::string>{"err"});
    EXPECT_EQ(tags_of(*app, "line 0\n"), std::vector<std::string>{});
    EXPECT_EQ(tags_of(*app, "the end"), std::vector<std::string>{"succ"});
    // Every line starts with its time stamp.
    EXPECT_TRUE(logger.log_text().starts_with("["));
    // The last step is what the progress bar says.
    EXPECT_EQ(w<Gtk::ProgressBar>(*app, "run_progressbar").get_text(),
              fmt::format("line {}", kLines - 3));
}

TEST(RunLogger, TheViewKeepsTheLastLinesAndTheCopyKeepsThemAll) {
    auto app = make_application();
    auto& logger = app->logger();
    // The last argument of get_text() includes hidden text, so this is everything the buffer holds
    // and not just what is drawn.
    const auto view_text = [&] {
        auto buffer = logger.buffer();
        return std::string(buffer->get_text(buffer->begin(), buffer->end(), true));
    };
    // A burst longer than the view in one batch, then line by line past
    // the trimming point.
    constexpr std::size_t kBurst = gui::Logger::kViewLines * 2 + 5;
    // Joined before the main loop runs again, so the lines are waiting together when the logger
    // gets to them.
    std::thread burst([&] {
        for (std::size_t i = 0; i < kBurst; ++i) {
            logger.std(fmt::format("burst {}", i));
        }
    });
    burst.join();
    ASSERT_TRUE(run_until([&] { return log_holds(*app, fmt::format("burst {}\n", kBurst - 1)); }));
    EXPECT_EQ(logger.view_line_count(), gui::Logger::kViewLines);
    std::string view = view_text();
    EXPECT_TRUE(view.starts_with("[")) << view.substr(0, 80);
    // The burst is numbered from 0 to kBurst - 1, so the oldest line still in view is kBurst -
    // kViewLines, which is kViewLines + 5. The one before it must be gone. The newline after the
    // number keeps a longer number from matching.
    EXPECT_NE(view.find(fmt::format("] burst {}\n", kBurst - gui::Logger::kViewLines)),
              std::string::npos);
    EXPECT_EQ(view.find(fmt::format("] burst {}\n", kBurst - gui::Logger::kViewLines - 1)),
              std::string::npos);

    // Adds kViewTrimChunk + 1 lines to a view that already holds kViewLines. Draining every
    // hundred lines makes the view grow in small batches, unlike the burst above.
    for (std::size_t i = 0; i <= gui::Logger::kViewTrimChunk; ++i) {
        logger.err(fmt::format("one by one {}", i));
        if (i % 100 == 0) {
            logger.drain();
        }
    }
    // Writes what was logged since the last multiple of a hundred, so the counts below take in the
    // final line.
    logger.drain();
    EXPECT_EQ(logger.view_line_count(), gui::Logger::kViewLines);
    view = view_text();
    EXPECT_TRUE(view.ends_with(fmt::format("] one by one {}\n", gui::Logger::kViewTrimChunk)));
    EXPECT_EQ(tags_of(*app, fmt::format("one by one {}\n", gui::Logger::kViewTrimChunk)),
              std::vector<std::string>{"err"});

    // Copying gives every line, the ones out of view too.
    const auto lines = log_lines(*app);
    // Both rounds together: kBurst lines and then kViewTrimChunk + 1 more. Trimming the view must
    // not take lines from the log's text, so "burst 0" is still the first one here.
    ASSERT_EQ(lines.size(), kBurst + gui::Logger::kViewTrimChunk + 1);
    EXPECT_EQ(lines.front(), "burst 0");
    app->run_copy_log_to_clipboard_button_clicked();
    EXPECT_EQ(std::string(Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->wait_for_text()),
              logger.log_text());
}

// The programs run, their output and the guest's console are for whoever
// asks for them, and for the copied log a request for help carries.
TEST(RunLogger, DetailsShowOnlyWhenAskedAndAreAlwaysCopied) {
    auto app = make_application();
    auto& logger = app->logger();
    const auto shown_text = [&] {
        // With false as the last argument, text made invisible by a tag is left out, so this is
        // what the user can read.
        auto buffer = logger.buffer();
        return std::string(buffer->get_text(buffer->begin(), buffer->end(), false));
    };
    std::thread worker([&] {
        logger.std("before");
        logger.detail("Call: ['/bin/umount', '/dev/loop3']");
        // This text brings its own newline. The check for "login: \n[" below shows that no second
        // one is added: the next line's time stamp follows at once.
        logger.raw_detail("login: \n");
        // Sent last as a plain line; when it has arrived, both details before it have too.
        logger.std("after");
    });
    worker.join();
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "] after\n"); }));
    EXPECT_TRUE(log_holds(*app, "] Call: ['/bin/umount', '/dev/loop3']\n"));
    EXPECT_TRUE(log_holds(*app, "] login: \n["));
    // The tag is found while the line is still hidden. The buffer holds the details from the
    // start, and the check button changes whether they show, not whether they are there.
    EXPECT_EQ(tags_of(*app, "Call: "), std::vector<std::string>{"detail"});
    std::string shown = shown_text();
    EXPECT_THAT(shown, HasSubstr("] before\n"));
    EXPECT_THAT(shown, HasSubstr("] after\n"));
    EXPECT_THAT(shown, Not(HasSubstr("Call: ")));
    EXPECT_THAT(shown, Not(HasSubstr("login: ")));

    auto& details = w<Gtk::CheckButton>(*app, "run_details_check");
    details.set_active(true);
    shown = shown_text();
    EXPECT_THAT(shown, HasSubstr("] Call: ['/bin/umount', '/dev/loop3']\n"));
    EXPECT_THAT(shown, HasSubstr("] login: \n"));
    details.set_active(false);
    EXPECT_THAT(shown_text(), Not(HasSubstr("Call: ")));
}

// Once done, the bar no longer names the build's last step as if it ran.
TEST(RunLogger, SuccessLeavesTheBarSayingDone) {
    auto app = make_application();
    auto& logger = app->logger();
    app->reset_run_window();
    logger.start(false);
    logger.stage("move");
    logger.step("Computing the image's SHA-256");
    logger.complete();
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "Installation succeded."); }));
    // The condition is never true, so this just runs the main loop for 150 ms. A late update that
    // put the last step back on the bar would show up in that time.
    run_until([] { return false; }, std::chrono::milliseconds(150));
    auto& bar = w<Gtk::ProgressBar>(*app, "run_progressbar");
    EXPECT_EQ(std::string(bar.get_text()), "Installation done");
    EXPECT_DOUBLE_EQ(bar.get_fraction(), 1.0);
}

TEST(RunLogger, EndsShowTheStageTheBuildEndedIn) {
    auto app = make_application();
    auto& logger = app->logger();
    logger.start(false);
    logger.stage("setup");
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "[STAGE "); }));
    EXPECT_FALSE(logger.stage_progress());  // the bar sweeps meanwhile

    // 80 characters, well over the 50 that the short form keeps, so the cut and the whole message
    // can be told apart.
    const std::string error(80, 'x');
    logger.failed(error);
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "Installation failed: "); }));
    run_until([] { return false; }, std::chrono::milliseconds(200));
    // Cut to 50 characters where space is short, whole in the log.
    EXPECT_TRUE(log_holds(*app, "--> Failed: " + std::string(50, 'x') + "\n"));
    EXPECT_TRUE(log_holds(*app, "Installation failed: " + error + "\n"));
    EXPECT_EQ(tags_of(*app, "Installation failed: "), std::vector<std::string>{"err"});
    // The bar neither fills up nor sweeps on: a full bar would read as done.
    auto& bar = w<Gtk::ProgressBar>(*app, "run_progressbar");
    // No progress was recorded in this stage, so the bar stands at zero. It is read again after
    // another 150 ms because a bar that still sweeps could be at zero at a single glance.
    EXPECT_EQ(bar.get_fraction(), 0.0);
    run_until([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_EQ(bar.get_fraction(), 0.0);
    // Taken from the logger and not written out, so the checks hold when stages are added or
    // renumbered.
    const std::string stage = logger.stage_numbers();
    EXPECT_EQ(w<Gtk::Label>(*app, "run_step_label").get_text(),
              fmt::format("Stage {}: {}", stage, logger.stage_name()));
    const auto lines = log_lines(*app);
    EXPECT_TRUE(lines.back().starts_with("[STAGE " + stage + ": ")) << logger.log_text();
    EXPECT_TRUE(
        std::string(w<Gtk::Window>(*app, "run_window").get_title()).starts_with("Quarn Hotspot ("));
}

// A failure with a stage progress recorded leaves the bar where it stood.
TEST(RunLogger, FailureLeavesTheBarWhereTheStageStopped) {
    auto app = make_application();
    auto& logger = app->logger();
    app->reset_run_window();
    logger.start(false);
    logger.stage("download");
    logger.progress(0.4);
    // At 32 characters the message is under the limit of 50, so the bar's text carries it whole.
    logger.failed("Failed to download wikipedia.zim");
    auto& bar = w<Gtk::ProgressBar>(*app, "run_progressbar");
    ASSERT_TRUE(run_until([&] { return log_holds(*app, "Installation failed: "); }));
    run_until([] { return false; }, std::chrono::milliseconds(150));
    EXPECT_DOUBLE_EQ(bar.get_fraction(), 0.4);
    EXPECT_EQ(std::string(bar.get_text()), "Failed: Failed to download wikipedia.zim");
    // The next build's bar moves again.
    app->reset_run_window();
    // Without clearing the failed state, the bar would stay frozen at 0.4 and the wait below would
    // run out.
    logger.reset();
    logger.stage("master");
    logger.progress(0.7);
    ASSERT_TRUE(run_until([&] { return bar.get_fraction() == 0.7; }));
}

// The notice's next step follows the message first, then the stage.
TEST(FailureAdvice, NamesTheCauseAndTheNextStep) {
    // Each case holds the stage, the error, a part of the expected cause and a part of the
    // expected next step. The same "Failed to download" leads to the proxy settings in "master"
    // and to a content mirror in "download", while two different messages in "init" get different
    // advice.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"init", "Specified file is not available (/home/a/logo.png)",
         "Specified file is not available (/home/a/logo.png)", "choose it again in the form"},
        {"init", "Your system does not matches system requirements:\n - UDisks2 is not running",
         "Your system does not matches system requirements", "Check System Requirements"},
        {"master", "Failed to download hotspot-master.img.xz", "Failed to download",
         "proxy settings"},
        {"download", "Failed to download wikipedia_en.zim", "wikipedia_en.zim", "content mirror"},
        {"copy", "filesystem error: cannot copy file: No space left on device [/a] [/b]",
         "No space left on device", "larger one"},
        {"setup", "guest shut down unexpectedly", "guest shut down", "emulated Raspberry Pi"},
        {"write", "Failed to write Image to SD-card", "Failed to write", "Write an image onto"},
        {"move", "Installation cancelled", "Installation cancelled", "stopped before its end"},
        {"init", "", "an error without a message", "Read the log's last lines"},
        {"init", std::string(400, 'x'), std::string(100, 'x'), "Read the log"},
    };
    for (const auto& [stage, error, in_cause, in_step] : cases) {
        const auto advice = gui::failure_advice(stage, error);
        EXPECT_NE(advice.cause.find(in_cause), std::string::npos) << advice.cause;
        // The limit is in bytes. The case with 400 characters must be cut to fit, yet keep at
        // least its first 100; a message of several lines must come out as one.
        EXPECT_LE(advice.cause.size(), 170U);
        EXPECT_EQ(advice.cause.find('\n'), std::string::npos) << advice.cause;
        EXPECT_NE(advice.next_step.find(in_step), std::string::npos) << advice.next_step;
        EXPECT_TRUE(advice.next_step.ends_with(".")) << advice.next_step;
    }
}

// A build that the pipeline refuses at once: its branding file is missing.
gui::BuildParameters refused_build(const fs::path& build_dir) {
    gui::BuildParameters p;
    p.project_name = "school-hub";
    p.timezone = "UTC";
    p.language = "en";
    // The LL matters: shifting a plain int by 34 would go past its width. The result, 17179869184,
    // leaves the output larger than the final size below.
    p.output_size = 1LL << 34;
    p.final_size = 8000000000ULL;
    p.build_dir = build_dir;
    p.admin_account = {"admin", "admin-pass"};
    // The folder exists but this file is never created in it, so the build ends on the missing
    // logo.
    p.logo = (build_dir / "no-such-logo.png").string();
    return p;
}

TEST(RunWindow, FailedBuildEndsInTheDoneWindowAndNewBuildGoesBackToTheForm) {
    // Refused for its logo, whether this machine runs a UDisks2 service or not.
    RequirementProbe probe = requirement_probe();
    // The probe is a copy of the current one with a single answer replaced, and the override lives
    // to the end of the test, so both builds below run under it.
    probe.udisks_unreachable = [] { return std::nullopt; };
    const ScopedOverride answering(set_requirement_probe, probe);
    auto app = make_application();
    auto& a = *app;
    // mkdtemp() writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quarn-run-XXXXXX";
    const fs::path build_dir = ::mkdtemp(pattern);
    show_and_wait_drawn(a.window());

    a.start_build(refused_build(build_dir));
    auto& run_window = w<Gtk::Window>(a, "run_window");
    EXPECT_TRUE(run_window.get_visible());
    EXPECT_FALSE(a.window().get_visible());
    EXPECT_TRUE(w<Gtk::Revealer>(a, "run_install_running_buttons_revealer").get_reveal_child());
    // The window manager's close is refused.
    run_window.close();
    EXPECT_TRUE(run_window.get_visible());

    auto& done = w<Gtk::Window>(a, "done_window");
    ASSERT_TRUE(run_until([&] { return done.get_visible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(w<Gtk::Label>(a, "done_label").get_text(), "Installation failed");
    EXPECT_TRUE(gui::is_marked_invalid(w<Gtk::Label>(a, "done_label")));
    // The two button rows trade places: the running build's row folds away and the ended build's
    // row unfolds.
    EXPECT_FALSE(w<Gtk::Revealer>(a, "run_install_running_buttons_revealer").get_reveal_child());
    EXPECT_TRUE(w<Gtk::Revealer>(a, "run_install_done_buttons_revealer").get_reveal_child());
    // Polled, since the last log lines may still be on their way when the done window appears.
    EXPECT_TRUE(run_until([&] {
        return log_holds(a,
                         "Installation failed: Specified file is "
                         "not available");
    }));
    // The short form stops after 50 characters. The text searched for is the first 31 of them; the
    // path after it is cut, so it cannot be part of the check.
    EXPECT_TRUE(log_holds(a, "--> Failed: Specified file is not available"));
    const std::string hint = w<Gtk::Label>(a, "done_hint_label").get_text();
    EXPECT_TRUE(hint.starts_with("Cause: Specified file is not available (")) << hint;
    EXPECT_NE(hint.find("What to do: The file was moved or deleted"), std::string::npos) << hint;
    EXPECT_LT(w<Gtk::ProgressBar>(a, "run_progressbar").get_fraction(), 1.0);
    // Closing is refused after the end as well; the new install button below is what leaves this
    // window.
    run_window.close();
    EXPECT_TRUE(run_window.get_visible());
    show_and_wait_drawn(done);
    run_until([] { return false; }, std::chrono::milliseconds(200));
    // More than two colours means that the window was really drawn, not left blank.
    EXPECT_GT(colour_count(screenshot(run_window, "run-window-failed.png")), 2U);
    EXPECT_GT(colour_count(screenshot(done, "done-window-failed.png")), 2U);

    // An abort answered with Cancel stops nothing.
    std::string asked;
    // Set up before the abort button is clicked, because that click opens a dialog and returns
    // once it is answered. The timer fires inside the dialog's own loop, notes the question and
    // answers it.
    Glib::signal_timeout().connect_once(
        [&] {
            for (auto* top : Gtk::Window::list_toplevels()) {
                auto* dialog = dynamic_cast<gui::ShortDialog*>(top);
                if (dialog == nullptr || !dialog->get_visible()) {
                    continue;
                }
                for (auto* child : dialog->get_content_area()->get_children()) {
                    if (auto* label = dynamic_cast<Gtk::Label*>(child)) {
                        asked = label->get_text();
                    }
                }
                dialog->response(Gtk::RESPONSE_CANCEL);
            }
        },
        200);
    a.run_abort_button_clicked();
    EXPECT_EQ(asked,
              "Are you sure you want to abort the installation ?\nyou will not be able to resume.");
    EXPECT_FALSE(a.cancel_event().cancelled());

    // The log goes to the clipboard whole.
    a.run_copy_log_to_clipboard_button_clicked();
    auto clipboard = Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD);
    // The clipboard is compared with the logger's full text, time stamps and hidden details
    // included.
    EXPECT_EQ(std::string(clipboard->wait_for_text()), a.logger().log_text());

    // The done window has to be hidden here: the second build waits for the same window to become
    // visible, and that wait would otherwise end at once.
    w<Gtk::Button>(a, "done_window_ok_button").clicked();
    EXPECT_FALSE(done.get_visible());
    a.run_new_install_button_clicked();
    EXPECT_FALSE(run_window.get_visible());
    EXPECT_TRUE(a.window().get_visible());

    // A second build's log holds only its own lines.
    a.start_build(refused_build(build_dir));
    ASSERT_TRUE(run_until([&] { return done.get_visible(); }, std::chrono::seconds(30)));
    // Gives the last lines time to land before the text is read once and searched.
    run_until([] { return false; }, std::chrono::milliseconds(200));
    const std::string text = a.logger().log_text();
    const std::string failure = "Installation failed: Specified file";
    const auto first = text.find(failure);
    ASSERT_NE(first, std::string::npos);
    // Searching on from just behind the first match finds a second failure if the first build's
    // lines were still there.
    EXPECT_EQ(text.find(failure, first + 1), std::string::npos);
    fs::remove_all(build_dir);
}

}  // namespace
}  // namespace hotspot::testing
