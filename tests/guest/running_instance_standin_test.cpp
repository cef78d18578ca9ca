// The running guest booted in the stand-in emulator: console, SSH commands,
// SFTP copies, shutdown, the host key record and cancellation.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_ssh.hpp"
#include "guest/running_instance.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScratchFolder;
using Entry = RecordingLogger::Entry;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string instead of an error. The callers below lean
// on that: a process may end between the listing of /proc and the read, and an event log may not
// exist yet.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing parent folders are created first. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the text can be read as soon as this returns.
void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Processes whose command line names `needle` (the stand-in and every
// process it forked carry the image path in theirs).
std::vector<int> processes_naming(const std::string& needle) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries such as "self" and "meminfo". Skipping any name with a
        // character other than a digit keeps them out and gives std::stoi below a plain number.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The kernel separates the arguments in cmdline with NUL bytes, so a needle matches within
        // one argument, not across two. A process that has ended but is not yet reaped reads as
        // empty and is not counted.
        std::string cmdline = read_file(entry.path() / "cmdline");
        if (cmdline.find(needle) != std::string::npos && std::stoi(name) != ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// True once no process names `needle` any more; processes that a dead
// stand-in leaves are killed by the system a moment after it.
bool none_left(const std::string& needle) {
    const auto deadline = Clock::now() + 3s;
    // The processes are looked at before the clock, so a folder that nobody uses any more returns
    // true at once, without a pause.
    while (!processes_naming(needle).empty()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Notes when each playbook-output line came, to tell streaming from a dump
// at the end.
class TimedLogger : public RecordingLogger {
  public:
    // The base class still records the line, so texts() and entries() work as usual. The time is
    // added afterwards under this class's own mutex, which is not held during the base call.
    void ansible(std::string_view line) override {
        RecordingLogger::ansible(line);
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
    }
    // Returns a copy made under the lock, so that a test can compare times while lines may still
    // arrive.
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

class StandinGuest : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = folder_.path() / "B.BUILDING.img";
        std::ofstream(image_).close();
        fs::resize_file(image_, std::uintmax_t{64} * 1048576);
        write_file(folder_.path() / "zImage", "kernel");
        write_file(folder_.path() / "board.dtb", "dtb");
        configure({});
    }

    // Writes the stand-in's configuration; the sandbox root and the event
    // log are always the test's own.
    void configure(nlohmann::json config) {
        // These two are set last and replace what a test passed. With an empty argument the value
        // is a JSON null, which the first subscript turns into an object. Each call rewrites the
        // whole file, so settings of an earlier call are not kept; it has to come before the boot
        // that should see them.
        config["root"] = root().string();
        config["log"] = (folder_.path() / "events.jsonl").string();
        write_file(folder_.path() / "guest.json", config.dump());
    }

    // Every emulator made in one test shares the image and the host key file, so a key recorded at
    // one boot is compared at the next. The result points to logger_ and must not outlive the
    // fixture.
    std::unique_ptr<Emulator> emulator(bool master = false) {
        auto emulator = std::make_unique<Emulator>(folder_.path() / "zImage",
                                                   folder_.path() / "board.dtb", image_, &logger_,
                                                   "256m", master, folder_.path() / "host-key");
        emulator->set_emulator_program(HOTSPOT_STANDIN_QEMU);
        // The back-off unit of 100 ms matters to the test of refused connections, which expects 1
        // + 2 units = 300 ms of waiting.
        emulator->timings = {.timeout = 10s, .settle = 0ms, .ssh_backoff = 100ms};
        return emulator;
    }

    fs::path root() const { return folder_.path() / "root"; }

    // The stand-in's events of one kind ("exec", "console", "put", "argv").
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(read_file(folder_.path() / "events.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            // The log holds one JSON object per line. A line that does not parse throws and fails
            // the test, while a missing log gives no lines and so an empty result.
            const auto event = nlohmann::json::parse(line);
            if (event.contains(kind)) {
                out.push_back(event[kind]);
            }
        }
        return out;
    }

    // Log entries from the one that logged `text` on.
    std::vector<Entry> entries_from(const std::string& text) const {
        const auto all = logger_.entries();
        // Takes the first entry that matches both kind and text, which cuts off everything logged
        // during the boot. Without a match the range is empty, so a comparison with expected
        // entries fails instead of reading past the end.
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const Entry& e) { return e.kind == "std" && e.text == text; });
        return {it, all.end()};
    }

    ScratchFolder folder_;
    fs::path image_;
    TimedLogger logger_;
    CancelEvent cancel_;
    ScopedEnv env_{"QUARN_STANDIN_GUEST", (folder_.path() / "guest.json").string()};
};

TEST_F(StandinGuest, CommandsStreamTheirOutputAndReportTheirStatus) {
    const auto guest = emulator();
    RunningInstance instance(*guest, &logger_, cancel_);
    std::optional<int> pid;
    instance.within([&](RunningInstance& machine) {
        pid = machine.emulator_pid();
        machine.exec_cmd("echo one; echo two >&2; echo three; printf four");
        // The expected order shows how output is logged: standard output line by line, error lines
        // after it with a prefix. "four" has no newline at its end and must still come out as a
        // line of its own.
        EXPECT_THAT(entries_from("echo one; echo two >&2; echo three; printf four"),
                    ElementsAre(Entry{"std", "echo one; echo two >&2; echo three; printf four"},
                                Entry{"ansible", "one"}, Entry{"ansible", "three"},
                                Entry{"ansible", "four"}, Entry{"err", "STDERR: two"}));

        try {
            machine.exec_cmd("echo failing; exit 2");
            ADD_FAILURE() << "no error";
        } catch (const QemuException& e) {
            EXPECT_STREQ(e.what(), "ssh command failed with status 2. cmd: echo failing; exit 2");
        }
        // With false as second argument a non-zero status is accepted; the same kind of command
        // threw just above.
        EXPECT_NO_THROW(machine.exec_cmd("exit 2", false));
        // Killed by a signal: no exit status at all.
        EXPECT_THROW(machine.exec_cmd("kill -9 $$"), QemuException);
    });
    EXPECT_THAT(logger_.texts("succ"), ElementsAre("Successfuly connected to Qemu over SSH"));
    EXPECT_EQ(logger_.texts("std").back(), "VM is off.");
    const auto execs = events("exec");
    // Guards the index size() - 2 below, which would wrap round to a huge number for a shorter
    // list.
    ASSERT_GE(execs.size(), 2U);
    // Leaving within() shuts the guest down, and the file systems are synced before the power-off.
    // These must be the last two commands the guest ran.
    EXPECT_EQ(execs[execs.size() - 2], "sudo sync");
    EXPECT_EQ(execs.back(), "sudo shutdown -P 0");
    ASSERT_TRUE(pid);
    // Signal 0 only asks whether the process exists. It would still succeed for one that has ended
    // but was not waited for, so this also shows that the emulator was reaped.
    EXPECT_NE(::kill(*pid, 0), 0);
    EXPECT_THAT(cancel_.processes(), IsEmpty());
    EXPECT_TRUE(none_left(folder_.path().string()));
    // No keystroke for an ordinary boot.
    EXPECT_THAT(events("console"), IsEmpty());
}

TEST_F(StandinGuest, OutputIsStreamedAndErrorFloodsDoNotStall) {
    const auto guest = emulator();
    RunningInstance instance(*guest, &logger_, cancel_);
    instance.within([&](RunningInstance& machine) {
        machine.exec_cmd("echo first; sleep 1; echo second");
        const auto times = logger_.times();
        ASSERT_EQ(times.size(), 2U);
        // The guest sleeps one second between the lines. Had both been logged at the end of the
        // command, their times would nearly coincide; 700 ms leaves room for delays in delivering
        // the first one.
        EXPECT_GE(times[1] - times[0], 700ms);

        // Far more error output than the channel's window, while the
        // standard output is still being read.
        machine.exec_cmd("seq 200000 >&2; seq 3");
    });
    EXPECT_THAT(logger_.texts("ansible"), ElementsAre("first", "second", "1", "2", "3"));
    const auto errors = logger_.texts("err");
    // Stops the test before front() and back(), which must not be called on an empty vector.
    ASSERT_EQ(errors.size(), 200000U);
    EXPECT_EQ(errors.front(), "STDERR: 1");
    EXPECT_EQ(errors.back(), "STDERR: 200000");
}

TEST_F(StandinGuest, FilesAndFoldersAreCopiedIntoPlace) {
    ScratchFolder local;
    // 3 * 131072 + 17 = 393233 bytes: large enough to need several writes, with a short piece at
    // the end. The fixed seed below gives the same bytes in every run.
    std::string big(std::size_t{3} * 128 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : big) {
        c = static_cast<char>(random());
    }
    write_file(local.path() / "big.bin", big);
    write_file(local.path() / "tree" / "top.txt", "top\n");
    write_file(local.path() / "tree" / "a" / "b" / "deep.txt", "deep\n");
    fs::create_directories(local.path() / "tree" / "empty");
    fs::create_directories(local.path() / "nothing");

    const auto guest = emulator();
    RunningInstance instance(*guest, &logger_, cancel_);
    instance.within([&](RunningInstance& machine) {
        machine.put_file(local.path() / "big.bin", "/etc/big.bin");
        write_file(local.path() / "small.txt", "replaced\n");
        // Nine bytes go over the 393233 copied just before to the same path. If the old file were
        // overwritten in place without being cut, its tail would show in the comparison below.
        machine.put_file(local.path() / "small.txt", "/etc/big.bin");
        machine.put_file(local.path() / "big.bin", "/home/pi/big.bin");
        machine.put_dir(local.path() / "tree", "/home/pi/tree");
        machine.put_dir(local.path() / "nothing", "/home/pi/nothing");
    });
    EXPECT_EQ(read_file(root() / "etc" / "big.bin"), "replaced\n");
    EXPECT_EQ(read_file(root() / "home" / "pi" / "big.bin"), big);
    EXPECT_EQ(read_file(root() / "home" / "pi" / "tree" / "top.txt"), "top\n");
    EXPECT_EQ(read_file(root() / "home" / "pi" / "tree" / "a" / "b" / "deep.txt"), "deep\n");
    // Folders without files have to be created on their own, since no upload into them would do
    // it.
    EXPECT_TRUE(fs::is_directory(root() / "home" / "pi" / "tree" / "empty"));
    EXPECT_TRUE(fs::is_directory(root() / "home" / "pi" / "nothing"));
    EXPECT_TRUE(fs::is_empty(root() / "home" / "pi" / "nothing"));

    const auto lines = logger_.texts("std");
    const auto logged = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(prefix); });
    };
    // Counts 2 because big.bin was copied to /etc and to /home/pi. The prefix stops at /tmp/ since
    // the name after it is not fixed by the test.
    EXPECT_EQ(
        logged("copy local file " + (local.path() / "big.bin").string() + " to tmp file /tmp/"), 2);
    EXPECT_EQ(logged("copy local dir " + (local.path() / "tree").string() + " to tmp dir /tmp/"),
              1);
    EXPECT_EQ(logged("make remote dir /tmp/"), 3);  // a, a/b, empty
    const auto execs = events("exec");
    // Each copy is uploaded under /tmp and then moved into place: three put_file and two put_dir
    // calls give five moves. With -T, mv takes the target as the final name and does not move into
    // a folder that already has that name.
    EXPECT_EQ(
        std::count_if(execs.begin(), execs.end(),
                      [](const auto& e) {
                          return e.template get<std::string>().starts_with("sudo mv -T /tmp/");
                      }),
        5);
}

TEST_F(StandinGuest, SshAcceptedAtTheThirdAttempt) {
    configure({{"refuse_ssh", 2}});
    const auto guest = emulator();
    RunningInstance instance(*guest, &logger_, cancel_);
    const auto start = Clock::now();
    // Called directly, not through within(), so that the time measured covers the boot alone. The
    // test then has to shut the guest down itself.
    instance.boot();
    // Waits of 1 and 2 back-off units between the attempts.
    EXPECT_GE(Clock::now() - start, 300ms);
    const auto all = logger_.entries();
    std::vector<std::string> kinds;
    for (const auto& e : all) {
        if (e.kind == "err" || e.kind == "succ") {
            kinds.push_back(e.kind);
        }
    }
    // Each dropped connection logs one error, and the third attempt succeeds.
    EXPECT_THAT(kinds, ElementsAre("err", "err", "succ"));
    instance.shutdown();
}

TEST_F(StandinGuest, MasterBootStartsSshOnTheConsole) {
    // SSH does not come up by itself here, so the command below can run only if the boot logged in
    // on the console and started the service there.
    configure({{"ssh_at_boot", false}});
    const auto guest = emulator(true);
    RunningInstance instance(*guest, &logger_, cancel_);
    instance.within([](RunningInstance& machine) { machine.exec_cmd("true"); });
    const auto typed = events("console");
    EXPECT_THAT(typed, Contains("sudo systemctl start ssh; exit"));
    EXPECT_THAT(logger_.texts("err"), IsEmpty());
}

TEST_F(StandinGuest, AnotherHostKeyAtALaterBootIsRefused) {
    const auto guest = emulator();
    {
        RunningInstance first(*guest, &logger_, cancel_);
        // An empty session is enough: booting connects over SSH and records the host key, and the
        // shutdown on leaving lets the next instance use the same image.
        first.within([](RunningInstance&) {});
    }
    const std::string recorded = read_file(folder_.path() / "host-key");
    EXPECT_THAT(recorded, ::testing::StartsWith("SHA256:"));
    {
        // The same key again: accepted.
        RunningInstance second(*guest, &logger_, cancel_);
        second.within([](RunningInstance&) {});
    }
    // A guest with another key on the port: the password must not go to it.
    fs::remove(root() / "etc" / "ssh" / "ssh_host_ed25519_key");
    RunningInstance third(*guest, &logger_, cancel_);
    // Removing the key file made the guest come up with a new key at this boot, while the record
    // on the host still holds the old one.
    try {
        third.boot();
        FAIL() << "connected";
    } catch (const QemuException& e) {
        EXPECT_THAT(e.what(), HasSubstr("host key"));
    }
    // A refused key must not replace the recorded one, or the next boot would accept it.
    EXPECT_EQ(read_file(folder_.path() / "host-key"), recorded);
    EXPECT_TRUE(none_left(folder_.path().string()));
}

TEST_F(StandinGuest, CancellationDuringBootLeavesNoProcess) {
    // The guest would take 30 seconds to come up, so the boot is still waiting on the console when
    // the cancellation arrives after about 300 ms, ahead of the 1 second timeout set below.
    configure({{"boot_delay_ms", 30000}});
    const auto guest = emulator();
    guest->timings.timeout = 1s;
    RunningInstance instance(*guest, &logger_, cancel_);
    std::exception_ptr error;
    std::thread boot([&] {
        try {
            instance.boot();
        } catch (...) {
            error = std::current_exception();
        }
    });
    while (cancel_.processes().empty()) {
        std::this_thread::sleep_for(5ms);
    }
    // Let it get into its boot log and start its helpers.
    std::this_thread::sleep_for(300ms);
    cancel_.cancel();
    // The other thread writes `error`; joining before it is read makes that access safe without a
    // lock.
    boot.join();
    EXPECT_TRUE(error);
    EXPECT_TRUE(none_left(folder_.path().string()));
}

TEST_F(StandinGuest, EmulatorEndingMidCommandAndBeforeTheShutdownIsReported) {
    const auto guest = emulator();
    RunningInstance instance(*guest, &logger_, cancel_);
    instance.boot();
    // Read before the thread starts, which gets a plain copy and so does not touch the instance
    // while the main thread uses it.
    const int pid = *instance.emulator_pid();
    std::thread crash([pid] {
        std::this_thread::sleep_for(300ms);
        ::kill(pid, SIGKILL);
    });
    const auto start = Clock::now();
    try {
        instance.exec_cmd("sleep 20");
        ADD_FAILURE() << "the command ended";
    } catch (const QemuException& e) {
        // The message names how the emulator ended and which command was running; what follows the
        // colon is left open.
        EXPECT_THAT(e.what(), ::testing::StartsWith("The emulator stopped (killed by signal 9) "
                                                    "while the guest ran 'sleep 20': "));
    }
    crash.join();
    // Far below the 20 seconds the command would sleep, so it was the emulator's end that broke
    // the wait.
    EXPECT_LT(Clock::now() - start, 3s);
    // Shutting down after the crash still reports the failure, but it must also clear the process
    // id and the entry in cancel_, as the checks below show.
    EXPECT_THAT([&] { instance.shutdown(); },
                ::testing::ThrowsMessage<QemuException>(::testing::StartsWith(
                    "The emulator stopped (killed by signal 9) before the guest was shut down")));
    EXPECT_EQ(instance.emulator_pid(), std::nullopt);
    EXPECT_THAT(cancel_.processes(), IsEmpty());
    EXPECT_TRUE(none_left(folder_.path().string()));
}

}  // namespace
}  // namespace hotspot
