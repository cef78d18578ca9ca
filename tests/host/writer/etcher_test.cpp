#include "host/writer/etcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/device_unmount.hpp"
#include "host/mount.hpp"
#include "process/elevation.hpp"
#include "process/process.hpp"
#include "support/card_fixtures.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "support/standin_calls.hpp"
#include "support/wiped_card.hpp"
#include "util/cli_logger.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoopDevice;
using ::testing::Not;
using testing::RecordingLogger;
using testing::ScratchFolder;
using testing::StandinCalls;
using namespace std::chrono_literals;

// Being 64 bits wide, this keeps products such as 4096 * kMiB (4294967296) from overflowing, as
// they would in int.
constexpr std::uint64_t kMiB = 1 << 20;
// Shared by the writes that run to their own end or failure. stop_mid_way leaves stop_wait at its
// default instead, because it measures the stop against that value.
const WriterTimings kQuick{.tick = 50ms, .ticks_per_relay = 3, .stop_wait = 500ms};

// Puts the stand-in elevation and disk tools first on PATH (sudo and pkexec
// only run the command: the tests run as root, taken for a user who must
// elevate) and restores the host after.
class EtcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_path_ = std::getenv("PATH");
        const std::string standins = fs::path(HOTSPOT_TEST_STANDINS) / "etcher";
        ::setenv("PATH", (standins + ":" + saved_path_).c_str(), 1);
        // Replaces the default location under the data folder; CommandLinePerHostAndCaller passes
        // nullopt to get that default back.
        set_etcher_program(fs::path(HOTSPOT_FLASHER));
        // As a user, who must elevate the writer (root does not).
        set_admin(false);
        // Copied before the change below, since TearDown restores exactly this value.
        saved_tools_ = host_tools();
        // No UDisks2 daemon runs here: its command line unmounts for real.
        HostTools tools = host_tools();
        tools.udisksctl = (fs::path(HOTSPOT_TEST_STANDINS) / "etcher" / "udisksctl").string();
        set_host_tools(tools);
    }
    // gtest calls this even when the test body stopped at a failed ASSERT, so an aborted test does
    // not pass its platform or PATH on to the next one.
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("STANDIN_OUTPUT");
        set_platform(native_platform());
        // nullopt removes the override instead of setting another value.
        set_etcher_program(std::nullopt);
        set_admin(std::nullopt);
        set_host_tools(saved_tools_);
    }
    void require_root() {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices need root";
        }
    }

    std::string saved_path_;
    HostTools saved_tools_;
    ScratchFolder scratch_;
};

// Asked at call time, so expected command lines follow whatever set_etcher_program last chose.
std::string program() {
    return etcher_program().string();
}

// A user's writer is elevated as the caller can ask; root's is not at all.
TEST_F(EtcherTest, CommandLinePerHostAndCaller) {
    // Without an override the path is built from the data folder and a file name that depends on
    // the platform, which program_name checks.
    set_etcher_program(std::nullopt);
    // prefix holds the words that come before the tool itself. It is empty for an admin and, on
    // win32, for an ordinary user too.
    struct Case {
        std::string platform;
        bool admin;
        bool from_cli;
        std::vector<std::string> prefix;
        std::string program_name;
    };
    // from_cli makes a difference only for a caller who is not admin: on linux it picks sudo over
    // pkexec. The darwin window without admin rights is missing here because its command is a
    // script, covered by the next test.
    const std::vector<Case> cases = {
        {"linux", false, true, {"sudo"}, "balena-etcher"},
        {"linux", false, false, {"pkexec"}, "balena-etcher"},
        {"darwin", false, true, {"sudo"}, "balena-etcher"},
        {"win32", false, true, {}, "etcher"},
        {"win32", false, false, {}, "etcher"},
        {"linux", true, true, {}, "balena-etcher"},
        {"linux", true, false, {}, "balena-etcher"},
        {"darwin", true, false, {}, "balena-etcher"},  // no osascript, no log file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform + (c.from_cli ? " console" : " window") +
                     (c.admin ? " as root" : ""));
        set_platform(platform_from_name(c.platform));
        const testing::ScopedOverride<std::optional<bool>> admin(set_admin, c.admin);
        const auto etcher = get_etcher_command("/b/hotspot.img", "/dev/sdz", nullptr, c.from_cli);
        // For the first row this grows to sudo, <data folder>/etcher-cli/balena-etcher, -c, -y,
        // -u, -d, /dev/sdz, /b/hotspot.img: the device follows -d and the image comes last.
        Command expected = c.prefix;
        const Command tool = {(settings().data_dir / "etcher-cli" / c.program_name).string(),
                              "-c",
                              "-y",
                              "-u",
                              "-d",
                              "/dev/sdz",
                              "/b/hotspot.img"};
        expected.insert(expected.end(), tool.begin(), tool.end());
        EXPECT_EQ(etcher.command, expected);
        // No row here sends output to a file; only the macOS window case in the next test does.
        EXPECT_FALSE(etcher.log_to_file);
        EXPECT_FALSE(etcher.log_file);
    }
}

TEST_F(EtcherTest, WindowOnMacosWritesToANewLogFileThroughTheElevationScript) {
    set_platform(Platform::on_darwin);
    RecordingLogger logger;
    // The space in the image path is deliberate: the script must put that path in single quotes,
    // while the plain device path stays bare.
    const auto etcher = get_etcher_command("/b/x y.img", "/dev/disk2", &logger, false);
    ASSERT_TRUE(etcher.log_to_file);
    // Has to stop the test on failure, because the optional is dereferenced on the next line.
    ASSERT_TRUE(etcher.log_file);
    const std::string log = etcher.log_file->string();
    EXPECT_TRUE(log.ends_with(".log"));
    // The file must exist before anything has run, as the command is only built here and never
    // started.
    EXPECT_TRUE(fs::is_regular_file(log));
    ASSERT_EQ(etcher.command.size(), 3u);
    EXPECT_EQ(etcher.command[0], "/usr/bin/osascript");
    std::smatch script;
    // The capture takes the unbroken run of characters between "/bin/bash " and the closing quote,
    // which is the script's path. The match points into etcher.command[2], so that string must
    // stay alive and unchanged until script[1] is used below.
    ASSERT_TRUE(std::regex_search(etcher.command[2], script, std::regex("/bin/bash (\\S+)\"")));
    // The script's text reaches the logger as one raw_std entry. Both output streams append to the
    // same log, so errors end up among the progress lines.
    EXPECT_THAT(logger.texts("raw_std"),
                ElementsAre(HasSubstr(program() + " -c -y -u -d /dev/disk2 '/b/x y.img' 1>>" + log +
                                      " 2>>" + log + "\n")));
    // Building the command creates two files, the log and the script, and the test deletes both
    // itself.
    fs::remove(log);
    fs::remove(script[1].str());
}

// Log files as the tool leaves them: progress redrawn in place with
// cursor-up sequences, the last line possibly half written.
TEST_F(EtcherTest, ShowLogRelaysTheLastStateOfALogFile) {
    struct Case {
        std::string name;
        std::string content;
        std::vector<RecordingLogger::Entry> logged;
    };
    // In "plain lines" the 8 may be half written, so it is dropped and the five lines before it, 3
    // to 7, are relayed. In "progress" the cursor-up sequences mean redrawing, so only the newest
    // finished state, 20%, comes out, trimmed and without its sequences. A single line is relayed
    // even though it is the last, as there is nothing before it. A log with no usable line gives
    // an error entry instead.
    const std::vector<Case> cases = {
        {"progress",
         "Flashing [==   ] 10% eta 1m 0s\n\x1b[1A\x1b[1AFlashing [===  ] 20% eta 0m 50s  \n"
         "\x1b[1AFlashing [====",
         {{"std", "Flashing [===  ] 20% eta 0m 50s"}}},
        {"validating",
         "Validating [=   ] 5% eta 0m 9s\nDone",
         {{"std", "Validating [=   ] 5% eta 0m 9s"}}},
        {"single line", "Starting the write", {{"std", "Starting the write"}}},
        {"cursor up", "a\n  b \n\x1b[1A\nc", {{"std", "b"}}},
        {"plain lines",
         "1\n2\n3\n4\n5\n6\n7\n8",
         {{"std", "3"}, {"std", "4"}, {"std", "5"}, {"std", "6"}, {"std", "7"}}},
        {"empty", "", {{"err", "Failed to read etcher log output: the log is empty"}}},
        {"lone cursor up",
         "\x1b[1A",
         {{"err", "Failed to read etcher log output: no line before the last one"}}},
    };
    // show_log takes a process in both modes. With a log file as the source its output is of no
    // interest, so one trivial command serves every row.
    Subprocess tool({"true"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = scratch_.write("etcher.log", c.content);
        RecordingLogger logger;
        show_log(&logger, true, fs::path(log), tool);
        EXPECT_EQ(logger.entries(), c.logged);
    }
    // A missing file is reported through the logger and does not throw. Only the fixed start of
    // the message is compared, because the rest is the reason for the failure.
    RecordingLogger logger;
    show_log(&logger, true, scratch_.path() / "gone.log", tool);
    EXPECT_THAT(logger.texts("err"), ElementsAre(HasSubstr("Failed to read etcher log output: ")));
}

TEST_F(EtcherTest, ShowLogReadsThePipeToItsEndWithoutUndecodableBytes) {
    // The raw string leaves the escapes for printf to interpret: \377 becomes the byte 0xFF, which
    // never occurs in valid UTF-8, and %% becomes one percent sign.
    Subprocess tool({"printf", R"(Flashing \377[=] 50%%\nValidating\n)"});
    RecordingLogger logger;
    show_log(&logger, false, std::nullopt, tool);
    // The bad byte is dropped, not replaced, and each line keeps its newline, unlike the trimmed
    // entries that come from a log file.
    EXPECT_THAT(logger.texts("raw_std"), ElementsAre("Flashing [=] 50%\n", "Validating\n"));
}

// What a write leaves behind for its caller, through the logger.
struct WriteOutcome {
    std::exception_ptr exp;
    RecordingLogger log;
};

// Polled by stop_mid_way while the writer thread is still logging, so texts() must be usable at
// the same time as new entries arrive.
bool saw_progress_between_0_and_100(const RecordingLogger& log) {
    for (const auto& line : log.texts("raw_std")) {
        std::smatch percent;
        // The space before the group makes it take the whole number: "Flashing [==   ] 10% eta 1m
        // 0s" gives "10", and 100% cannot be read as "00". The ends 0 and 100 are left out because
        // they do not show a write that is part way.
        if (std::regex_search(line, percent, std::regex("Flashing .* ([0-9]+)%")) &&
            percent[1] != "0" && percent[1] != "100") {
            return true;
        }
    }
    return false;
}

TEST_F(EtcherTest, WriterThreadWritesAndValidatesACard) {
    require_root();
    const std::string image = scratch_ / "final.img";
    // 3146240 bytes: whole 512-byte sectors but not whole MiB, so the end of the image is a short
    // piece that must be written as well.
    const std::string data = testing::random_bytes(3 * kMiB + 512);
    testing::write_bytes(image, data);
    testing::make_sparse_file(scratch_ / "card", 8 * kMiB);
    LoopDevice card(scratch_ / "card");

    // Declared before the writer, which gets a plain pointer to it and logs from its own thread.
    // Locals are destroyed in reverse order, so the log outlives the writer.
    RecordingLogger log;
    auto writer = std::make_shared<EtcherWriterThread>(image, card.path(), &log,
                                                       LinuxMountWay::udisks, kQuick);
    writer->start();
    // Everything below reads results of the finished thread, so none of it may move above this
    // call.
    writer->join();

    EXPECT_FALSE(writer->is_alive());
    EXPECT_FALSE(writer->exp());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(testing::read_bytes(card.path(), 0, data.size()) == data);
    const auto entries = log.entries();
    EXPECT_EQ(entries.front(),
              (RecordingLogger::Entry{"step", "Copy image to sd card using etcher-cli"}));
    // The recording logger is not the console one, so the command starts with the window's pkexec.
    EXPECT_THAT(log.texts("std"),
                Contains("Starting Etcher: " + list_form(Command{"pkexec", program(), "-c", "-y",
                                                                 "-u", "-d", card.path(), image})));
    EXPECT_THAT(log.texts("raw_std"),
                Contains(HasSubstr("Validating [====================] 100%")));
    EXPECT_THAT(log.texts("std"), Contains(". process exited"));
    // The end of the log is checked by position: the closing message comes next to last, followed
    // by a progress entry whose text is left open.
    EXPECT_EQ(entries[entries.size() - 2], (RecordingLogger::Entry{"std", ". process done"}));
    EXPECT_EQ(entries.back().kind, "progress");
}

TEST_F(EtcherTest, WriterThreadReportsAFailedWriteInExp) {
    require_root();
    const std::string image = scratch_ / "final.img";
    testing::write_bytes(image, testing::random_bytes(2 * kMiB));
    // The card is half the size of the 2 MiB image, so the flasher itself refuses and returns 1.
    testing::make_sparse_file(scratch_ / "card", kMiB);
    LoopDevice card(scratch_ / "card");

    RecordingLogger log;
    EtcherWriterThread writer(image, card.path(), &log, LinuxMountWay::udisks, kQuick);
    writer.start();
    writer.join();

    // Must stop the test when empty, since rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(writer.exp());
    // rethrow_exception does not return, so the block cannot pass without a throw. An exception of
    // another type escapes the catch and fails the test.
    try {
        std::rethrow_exception(writer.exp());
    } catch (const CheckCallException& e) {
        EXPECT_STREQ(e.what(), "Process returned 1");
    }
    EXPECT_THAT(log.texts("raw_std"), Contains(HasSubstr("is too small for the image")));
    // The closing message is logged for a failed write as well as for a good one.
    EXPECT_THAT(log.texts("std"), Contains(". process done"));
    EXPECT_THAT(log.texts("err"), IsEmpty());  // the tool ran: no elevation story
}

// The command that unmounts the card's volume: umount in root mode, UDisks2
// otherwise.
Command unmount_call(bool root_mode, const testing::MountedCard& card) {
    // The two ways name different things: umount gets the mount point, UDisks2 the partition's
    // device. The callers compare the result with the logged call word for word, so the order of
    // arguments counts.
    if (root_mode) {
        return {"/bin/umount", card.mount_point().string()};
    }
    return {host_tools().udisksctl, "unmount", "--block-device", card.partition_path(),
            "--no-user-interaction"};
}

// The desktop mounted the card's partition on insertion; the console
// installer's check before the build still takes it, and the write unmounts
// it first.
TEST_F(EtcherTest, WriterThreadUnmountsTheCardFirst) {
    require_root();
    const std::string image = scratch_ / "final.img";
    const std::string data = testing::random_bytes(3 * kMiB + 512);
    testing::write_bytes(image, data);
    for (const bool root_mode : {true, false}) {
        SCOPED_TRACE(root_mode ? "root mode" : "UDisks2");
        const LinuxMountWay way = root_mode ? LinuxMountWay::root : LinuxMountWay::udisks;
        // A new folder and card for each round, because the write of the round before has
        // overwritten the card's partition table and file system.
        ScratchFolder folder;
        testing::MountedCard card(folder.path(), 16 * kMiB);
        EXPECT_TRUE(sd_has_single_partition(card.path(), nullptr));

        RecordingLogger log;
        EtcherWriterThread writer(image, card.path(), &log, way, kQuick);
        writer.start();
        writer.join();

        EXPECT_FALSE(writer.exp());
        // With list_form the expected text takes the same shape as the logged command, quotes
        // included.
        EXPECT_THAT(log.texts("std"),
                    Contains("Call: " + list_form(unmount_call(root_mode, card))));
        // Also rules out that something mounted the card again by the end of the write.
        EXPECT_THAT(mounted_volumes(card.path(), nullptr), IsEmpty());
        EXPECT_TRUE(testing::read_bytes(card.path(), 0, data.size()) == data);
    }
}

// A file open on the card keeps it busy: the write stops before the tool
// starts, says why and what to do, and leaves the card as it was.
TEST_F(EtcherTest, WriterThreadStopsOnACardThatStaysMounted) {
    require_root();
    const std::string image = scratch_ / "final.img";
    testing::write_bytes(image, testing::random_bytes(3 * kMiB));
    for (const bool root_mode : {true, false}) {
        SCOPED_TRACE(root_mode ? "root mode" : "UDisks2");
        const LinuxMountWay way = root_mode ? LinuxMountWay::root : LinuxMountWay::udisks;
        ScratchFolder folder;
        testing::MountedCard card(folder.path(), 16 * kMiB);
        // The image would be written from offset 0, so a write that had started would show in
        // these first 2 MiB.
        const std::string before = testing::read_bytes(card.path(), 0, 2 * kMiB);
        // The open stream is what makes the unmount fail. It is declared after the card and so
        // closes before the card is torn down at the end of the round.
        std::ofstream held(card.mount_point() / "open.txt");
        ASSERT_TRUE(held);

        RecordingLogger log;
        EtcherWriterThread writer(image, card.path(), &log, way, kQuick);
        writer.start();
        writer.join();

        ASSERT_TRUE(writer.exp());
        // A busy card has its own exception type, apart from the CheckCallException of a tool that
        // ran and failed.
        EXPECT_THROW(std::rethrow_exception(writer.exp()), DeviceBusyError);
        // The unmount is tried first in both modes; the refusal comes from its result, not from
        // the mere presence of a mount.
        EXPECT_THAT(log.texts("std"),
                    Contains("Call: " + list_form(unmount_call(root_mode, card))));
        // ElementsAre around a single AllOf requires exactly one error entry that holds both the
        // state of the card and the advice.
        EXPECT_THAT(log.texts("err"),
                    ElementsAre(AllOf(HasSubstr("The SD-card " + card.path() +
                                                " is still mounted (" + card.partition_path() +
                                                " on " + card.mount_point().string() + ")"),
                                      HasSubstr("Close the files and windows open on it"))));
        EXPECT_THAT(log.texts("std"), Not(Contains(HasSubstr("Starting Etcher"))));
        EXPECT_THAT(mounted_volumes(card.path(), nullptr), ::testing::SizeIs(1));
        EXPECT_TRUE(testing::read_bytes(card.path(), 0, 2 * kMiB) == before);
    }
}

// A write the user never authorised says so, beside the bare status.
TEST_F(EtcherTest, RefusedElevationIsExplained) {
    const std::string image = scratch_ / "final.img";
    testing::write_bytes(image, testing::random_bytes(kMiB));
    // Plain files are enough here, because the refused elevation means that the flasher never
    // starts.
    testing::write_bytes(scratch_ / "card", std::string(kMiB, 'x'));
    // pkexec tells its two refusals apart by status, 126 and 127. sudo's status 1 is also what the
    // flasher returns for a card that is too small, so that row prints sudo's own message as well.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"pkexec", "exit 126", "the authentication dialog was dismissed"},
        {"pkexec", "exit 127", "not authorised"},
        {"sudo", "echo 'sudo: a password is required'; exit 1", "sudo refused"},
    };
    for (const auto& [tool, body, why] : cases) {
        ScratchFolder refusing;
        // The script takes the name of the elevation program, and its folder comes first on PATH,
        // so it is run in place of the real one.
        refusing.write(tool, "#!/bin/sh\n" + body + "\n", true);
        ::setenv("PATH", (refusing.path().string() + ":" + saved_path_).c_str(), 1);
        // Only the console caller elevates with sudo; the window uses pkexec.
        RecordingLogger window;
        ::testing::internal::CaptureStdout();
        // The capture has to begin before this logger prints and end after the join. Nothing in
        // between may leave the loop body, as gtest allows only one stdout capture at a time.
        CLILogger console(std::cout);
        // The cast gives both branches of the conditional the type Logger*; pointers to the two
        // logger classes do not convert to each other.
        EtcherWriterThread writer(image, scratch_ / "card",
                                  tool == "sudo" ? static_cast<Logger*>(&console) : &window,
                                  LinuxMountWay::udisks, kQuick);
        writer.start();
        writer.join();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(writer.exp()) << tool;
        if (tool == "sudo") {
            EXPECT_THAT(printed, HasSubstr("The SD-card was not written: " + why)) << printed;
        } else {
            EXPECT_THAT(window.texts("err"),
                        Contains(HasSubstr("The SD-card was not written: " + why)));
        }
    }
}

// Stops a real write of a large image part way, the way a cancelled build
// does, and checks what the stop leaves: no error, no process, and no
// partition table on the card (its first MiB is written last).
void stop_mid_way(ScratchFolder& scratch, const std::vector<std::string>& expected,
                  const std::vector<std::string>& not_expected) {
    // Data throughout: the flasher skips an image's holes, and an image of
    // holes would be written before it could be stopped.
    const std::string image = scratch / "final.img";
    testing::write_dense_file(image, 1024);
    // A 512-byte sector with the bytes 0x55 0xAA at its end, the signature by which a DOS
    // partition table is recognised. Its entries stay zero.
    std::string table(512, '\0');
    table[510] = '\x55';
    table[511] = '\xaa';
    // Opening with in and out together keeps the existing content, where out alone would truncate
    // the file. The temporary stream closes at the end of the statement, so the bytes are in the
    // file before the writer starts.
    std::ofstream(image, std::ios::binary | std::ios::in | std::ios::out).write(table.data(), 512);
    const std::string card = scratch / "card";
    testing::make_sparse_file(card, 1024 * kMiB);
    // The card begins with the same signature, so the zeros found at the end prove that the write
    // cleared the old table and had not yet put the new one in place.
    std::ofstream(card, std::ios::binary | std::ios::in | std::ios::out).write(table.data(), 512);

    RecordingLogger log;
    // The documented waits: the tool gets its full time to end on each signal.
    const WriterTimings timings{.tick = 50ms, .ticks_per_relay = 3};
    EtcherWriterThread writer(image, card, &log, LinuxMountWay::udisks, timings);
    writer.start();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends on the first real progress, on a writer that finished early, or after 60 seconds, so a
    // stuck tool cannot hang the loop.
    while (!saw_progress_between_0_and_100(log) && writer.is_alive() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(writer.is_alive()) << "the write ended before it could be stopped";
    const auto asked = std::chrono::steady_clock::now();
    writer.stop();
    // A bounded join turns a stop that does not work into a failure instead of an endless wait.
    ASSERT_TRUE(writer.join_for(10s));
    // Signalled at once, the tool ends well before one wait is over; a wait
    // before the first signal lets it write on, up to the table.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, timings.stop_wait);

    // Being cancelled is not a failure, so no exception may be left for the caller.
    EXPECT_FALSE(writer.exp());
    for (const auto& line : expected) {
        EXPECT_THAT(log.texts("std"), Contains(line));
    }
    for (const auto& line : not_expected) {
        EXPECT_THAT(log.texts("std"), Not(Contains(line)));
    }
    EXPECT_THAT(log.texts("std"), Contains(". process done"));
    // The tool's command line names the image and the card, both in this folder, so a surviving
    // process would be found by the folder's path.
    EXPECT_THAT(testing::processes_mentioning(scratch.path().string()), IsEmpty());
    EXPECT_TRUE(testing::read_bytes(card, 0, kMiB) == std::string(kMiB, '\0'));
}

// The entry ". process exited" belongs to a write that ends by itself, as in
// WriterThreadWritesAndValidatesACard, so it must be missing here.
TEST_F(EtcherTest, StoppedWriteEndsTheToolAndIsNoError) {
    require_root();
    // The flasher ends on SIGTERM within the wait: nothing harder is needed.
    stop_mid_way(scratch_, {". cancelling...", ". has process exited?", ". sending SIGTERM"},
                 {". sending ctrl^C", ". process exited", ". sending SIGKILL"});
}

TEST_F(EtcherTest, StoppedWriteOnWindowsSendsConsoleEventsFirst) {
    require_root();
    // Only the platform setting changes: the flasher is still this host's program, while the order
    // of the stop signals is that of Windows.
    set_platform(Platform::on_win32);
    // The tool ends on the interrupt, so nothing harder is sent.
    stop_mid_way(scratch_, {". cancelling...", ". sending ctrl^C"},
                 {". sending SIGTERM", ". sending SIGKILL"});
}

TEST_F(EtcherTest, ResultCellReachesTheParentOfAForkedWriter) {
    const std::string image = scratch_ / "image.img";
    testing::write_bytes(image, testing::random_bytes(kMiB));
    // Filled with 'x' so that finding the image there later can only be the result of the write.
    // The 1000-byte file below is too small for the 1 MiB image and gives the failing row.
    testing::write_bytes(scratch_ / "card", std::string(2 * kMiB, 'x'));
    testing::write_bytes(scratch_ / "small", std::string(1000, 'x'));
    for (const auto& [target, status] : std::vector<std::pair<std::string, int>>{
             {scratch_ / "card", 0}, {scratch_ / "small", 1}}) {
        // Made before the fork, so that parent and child share it. The start value -1 differs from
        // both expected results, so a cell that was never set shows up.
        ResultCell retcode(-1);
        const pid_t child = ::fork();
        // The child must leave through _exit: returning would run the rest of the test a second
        // time, and a normal exit would run handlers inherited from the parent.
        if (child == 0) {
            RecordingLogger log;
            const bool ok =
                flash_image_with_etcher(image, target, retcode, &log, LinuxMountWay::udisks, true);
            ::_exit(ok ? 0 : 3);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(child, &raw, 0), child);
        // The child's own status 3 differs from the tool's 1, so the returned bool and the value
        // in the cell are checked separately.
        EXPECT_EQ(WEXITSTATUS(raw), status == 0 ? 0 : 3);
        EXPECT_EQ(retcode.get(), status);
    }
    // The second round wrote to the other target, so this file still holds the result of the
    // first.
    EXPECT_TRUE(testing::read_bytes(scratch_ / "card", 0, kMiB) ==
                testing::read_bytes(image, 0, kMiB));
}

// A card that held two partitions ends with one that fills it, with a FAT
// file system, and passes the check a build makes before writing.
TEST_F(EtcherTest, WipeCardLeavesOneFatPartitionThatFillsTheCard) {
    require_root();
    testing::make_sparse_file(scratch_ / "card", 4096 * kMiB);
    LoopDevice card(scratch_ / "card");
    // In sfdisk's script form each line after the label is one partition as start, size, type,
    // with defaults for empty fields: 256 MiB first, then the remaining space.
    testing::partition(card.path(), "label: dos\n,256M,c\n,,83\n");
    // Without this starting point the same check at the end would prove nothing about the wipe.
    ASSERT_FALSE(sd_has_single_partition(card.path(), nullptr));

    RecordingLogger log;
    EXPECT_EQ(wipe_card(&log, card.path(), LinuxMountWay::udisks), 0);

    EXPECT_EQ(log.entries().front(),
              (RecordingLogger::Entry{"step", "Wiping `" + card.path() +
                                                  "` SD-card: a new partition table with one "
                                                  "FAT partition that fills it"}));
    // Sizes are decimal: the card has 4294967296 bytes and the partition 1 MiB less, 4293918720,
    // and both round to 4.3 GB.
    EXPECT_THAT(log.texts("std"),
                Contains("One FAT32 partition of 4.3 GB, from 1 MiB to the end of the card "
                         "(4.3 GB)"));
    EXPECT_THAT(log.texts("succ"), ElementsAre("SD-card `" + card.path() + "` wiped successfuly"));
    EXPECT_EQ(testing::expect_wiped_card(card.path(), 4096 * kMiB), "FAT32");
    EXPECT_TRUE(sd_has_single_partition(card.path(), nullptr));
}

// The writer's own reason follows the failure; nothing is written when the
// file system cannot be made.
TEST_F(EtcherTest, WipeCardSaysWhyItFailed) {
    testing::write_bytes(scratch_ / "card", std::string(4 * kMiB, 'x'));
    ScratchFolder tools;
    tools.write("failing-writer", "#!/bin/sh\necho 'Error: the card is read-only' >&2\nexit 1\n",
                true);
    tools.write("failing-mkfs", "#!/bin/sh\necho 'mkfs.fat: cannot open' >&2\nexit 1\n", true);
    {
        // Only the writer fails in this block; the file system is still made with the fixture's
        // tools.
        set_etcher_program(tools.path() / "failing-writer");
        RecordingLogger log;
        EXPECT_EQ(wipe_card(&log, scratch_ / "card", LinuxMountWay::udisks), 1);
        // The tool's "Error: " is dropped and only its reason is added. The / binds tighter than
        // the +, so the path is joined before the text around it.
        EXPECT_THAT(log.texts("err"), ElementsAre("Unable to wipe SD-card at `" +
                                                  scratch_ / "card" + "`: the card is read-only"));
        // Puts the working flasher back, so that in the next block nothing but mkfs can be the
        // cause.
        set_etcher_program(fs::path(HOTSPOT_FLASHER));
    }
    {
        HostTools failing = host_tools();
        failing.mkfs_fat = tools / "failing-mkfs";
        set_host_tools(failing);
        RecordingLogger log;
        EXPECT_EQ(wipe_card(&log, scratch_ / "card", LinuxMountWay::udisks), 1);
        EXPECT_THAT(log.texts("err"),
                    ElementsAre(AllOf(HasSubstr("Unable to wipe SD-card at `" + scratch_ / "card" +
                                                "`: mkfs.fat could not make the file system"),
                                      HasSubstr("failing-mkfs"))));
        // The card must be untouched, so the file system has to be made before the first write to
        // it.
        EXPECT_EQ(testing::read_bytes(scratch_ / "card", 0, 4 * kMiB), std::string(4 * kMiB, 'x'));
    }
}

TEST_F(EtcherTest, SingleLinuxPartitionSeenByLsblk) {
    require_root();
    struct Case {
        std::string table;
        bool single;
    };
    for (const auto& c : {Case{"label: dos\n,,c\n", true},
                          Case{"label: dos\n,16M,c\n,,83\n", false}, Case{"", false}}) {
        SCOPED_TRACE(c.table);
        testing::make_sparse_file(scratch_ / "card", 64 * kMiB);
        LoopDevice card(scratch_ / "card");
        if (!c.table.empty()) {
            testing::partition(card.path(), c.table);
        }
        RecordingLogger log;
        EXPECT_EQ(sd_has_single_partition(card.path(), &log), c.single);
        EXPECT_THAT(log.texts("std"),
                    ElementsAre("Getting output of ['/bin/lsblk', '" + card.path() + "']"));
    }
}

TEST_F(EtcherTest, SinglePartitionFromMacosAndWindowsListings) {
    const fs::path samples = fs::path(HOTSPOT_TEST_FIXTURES) / "etcher";
    struct Case {
        std::string platform;
        std::string device;
        std::string sample;
        bool single;
        std::string call;
    };
    // The three win32 rows share one listing. Drive 1 is searched as "Disk #1, Partition #", and
    // the comma after the number keeps it from matching the lines of disk 12.
    const std::vector<Case> cases = {
        {"darwin", "/dev/disk2", "diskutil_list_one_fat.txt", true, "diskutil\tlist\t/dev/disk2"},
        {"darwin", "/dev/disk2", "diskutil_list_raspbian.txt", false, "diskutil\tlist\t/dev/disk2"},
        {"darwin", "/dev/disk2", "diskutil_list_blank.txt", false, "diskutil\tlist\t/dev/disk2"},
        {"win32", R"(\\.\PHYSICALDRIVE12)", "wmic_partition.txt", true, "wmic\tpartition"},
        {"win32", R"(\\.\PHYSICALDRIVE1)", "wmic_partition.txt", false, "wmic\tpartition"},
        {"win32", R"(\\.\PHYSICALDRIVE3)", "wmic_partition.txt", false, "wmic\tpartition"},
    };
    const StandinCalls calls;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + " " + c.sample);
        set_platform(platform_from_name(c.platform));
        // Each row expects exactly one recorded call, so those of the row before must go first.
        calls.clear();
        ::setenv("STANDIN_OUTPUT", (samples / c.sample).c_str(), 1);
        EXPECT_EQ(sd_has_single_partition(c.device, nullptr), c.single);
        EXPECT_THAT(calls.lines(), ElementsAre(c.call));
    }
}

TEST_F(EtcherTest, SinglePartitionIsFalseOnAnyError) {
    struct Case {
        std::string platform;
        std::string device;
        std::string error;
    };
    // The first row fails when the program is started, the other two on the form of the device
    // path.
    const std::vector<Case> cases = {
        {"darwin", "/dev/disk2", "Cannot start diskutil"},  // not a program of this host
        {"linux", "/dev/mapper/card", "Unexpected device path /dev/mapper/card on linux"},
        {"win32", "C:", "Unexpected device path C: on win32"},
    };
    ::setenv("PATH", saved_path_.c_str(), 1);  // no stand-ins: diskutil is missing
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        set_platform(platform_from_name(c.platform));
        RecordingLogger log;
        EXPECT_FALSE(sd_has_single_partition(c.device, &log));
        // The returned false looks the same as for a card with several partitions; only this
        // single logged reason tells an error apart.
        EXPECT_THAT(log.texts("err"), ElementsAre(HasSubstr(c.error)));
    }
}

// Needs no fixture, since the platform is an argument here and not the global setting.
TEST(PartitionLinePrefix, FollowsEachHostsNaming) {
    // U+2500 is the line that lsblk draws in front of a partition's name. With it the prefix
    // matches sdb1 but not the line of the disk sdb itself.
    EXPECT_EQ(partition_line_prefix(Platform::on_linux, "/dev/sdb"), "\u2500sdb");
    EXPECT_EQ(partition_line_prefix(Platform::on_linux, "/dev/mmcblk0"), "\u2500mmcblk0");
    // The closing s does the same job here: the prefix for disk1 would be "disk1s", which disk12s1
    // does not contain.
    EXPECT_EQ(partition_line_prefix(Platform::on_darwin, "/dev/disk12"), "disk12s");
    EXPECT_EQ(partition_line_prefix(Platform::on_win32, "\\\\.\\PHYSICALDRIVE12"),
              "Disk #12, Partition #");
    // A path that does not name a whole disk in the expected form throws, instead of giving a
    // prefix that matches nothing.
    EXPECT_THROW(partition_line_prefix(Platform::on_darwin, "/dev/rdisk2s1"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace hotspot
