/*
 * Checks the command line built for the emulator, then boots RunningInstance against short shell
 * scripts that print what a guest's console would show. No boot succeeds here: it ends at a
 * console wait, at the emulator's own end, at a cancellation or at the SSH attempts, and the tests
 * compare the error, the log, the typed keys and the processes left. The fixture writes each
 * script into a scratch folder, makes it the emulator program and shortens the waits. Scripts that
 * record their input write it to a file named after themselves, which is read once boot() has
 * returned. One test uses the installed emulator.
 */
#include "guest/running_instance.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_ssh.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RecordingLogger;
using testing::ScratchFolder;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as a missing
// permission, means the process is there. One that ended without being waited for also counts as
// existing, so a false result proves that it was reaped.
bool process_exists(int pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Gives an empty string for a missing file, so typed() cannot tell a script that recorded nothing
// from one that made no record.
std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EmulatorCommand, TheWholeLine) {
    RecordingLogger logger;
    Emulator emulator("/d/vexpress-boot/zImage", "/d/vexpress-boot/board.dtb", "/b/B.BUILDING.img",
                      &logger, "512m");
    emulator.set_emulator_program("/d/qemu-system-arm");
    // The space at the end belongs to the argument. It is also why the logged call in the timeout
    // test has two spaces before -serial.
    const std::string kernel_line =
        "root=/dev/mmcblk0p2 console=ttyAMA0 console=tty rw rootwait rootfstype=ext4 ";
    const Command expected = {"/d/qemu-system-arm",
                              "-m",
                              emulator.memory(),
                              "-M",
                              "vexpress-a15",
                              "-cpu",
                              "cortex-a15",
                              "-kernel",
                              "/d/vexpress-boot/zImage",
                              "-dtb",
                              "/d/vexpress-boot/board.dtb",
                              "-append",
                              kernel_line,
                              "-serial",
                              "stdio",
                              "-drive",
                              "format=raw,if=sd,file=/b/B.BUILDING.img",
                              "-display",
                              "none",
                              "-no-reboot",
                              "-netdev",
                              "user,id=eth1,hostfwd=tcp::2222-:22",
                              "-device",
                              "virtio-net-device,netdev=eth1"};
    // With one processor the line has no -smp and no --accel; the comparison below adds just those
    // four arguments for four processors and expects the rest unchanged.
    EXPECT_EQ(emulator_command(emulator_line(emulator, 2222, 1)), expected);

    Command smp = expected;
    smp.insert(smp.end(), {"-smp", "4", "--accel", "tcg,thread=multi"});
    EXPECT_EQ(emulator_command(emulator_line(emulator, 2222, 4)), smp);
}

// Boots against small shell scripts that play the emulator's console; the
// SSH side has no server, so a boot that gets that far fails to connect.
class ScriptedConsole : public ::testing::Test {
  protected:
    // An empty image will do, because the scripts do not open it. The test with the real emulator
    // resizes it first.
    void SetUp() override { image_ = folder_.write("B.BUILDING.img", ""); }

    // Each call writes the script under the same file name, so a test that goes through several
    // scripts must be done with one guest before it makes the next.
    std::unique_ptr<Emulator> emulator(const std::string& script, bool master = false) {
        auto emulator =
            std::make_unique<Emulator>("zImage", "board.dtb", image_, &logger_, "256m", master);
        emulator->set_emulator_program(folder_.write("qemu-system-arm", script, true));
        // Short enough that a console wait that runs out, or four failed SSH attempts with their
        // pauses, costs a test little time. Tests that must prove a wait was cut short set longer
        // values themselves.
        emulator->timings = {.timeout = 300ms, .settle = 0ms, .ssh_backoff = 10ms};
        return emulator;
    }

    // What the scripts below record of their console input.
    std::string typed() const { return read_file(folder_.path() / "qemu-system-arm.typed"); }

    std::vector<std::string> errors() const { return logger_.texts("err"); }

    ScratchFolder folder_;
    std::string image_;
    RecordingLogger logger_;
    CancelEvent cancel_;
};

TEST_F(ScriptedConsole, SilentConsoleTimesOutAndKillsTheEmulator) {
    // exec replaces the shell with sleep, so the process started is the one that sleeps, and
    // killing it leaves no child behind.
    const auto guest = emulator("#!/bin/sh\nexec sleep 30\n");
    RunningInstance instance(*guest, &logger_, cancel_);
    std::optional<int> pid;
    // boot() blocks the test's own thread and has dropped the process by the time it throws, so a
    // second thread picks the id up from cancel_ while the emulator runs. `pid` is read again
    // after the join.
    std::thread watcher([&] {
        while (!pid) {
            if (const auto got = cancel_.processes(); !got.empty()) {
                pid = static_cast<int>(got.front());
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    try {
        instance.boot();
        FAIL() << "booted";
    } catch (const QemuException& e) {
        // Compared only up to "within", since the message goes on after it.
        EXPECT_THAT(e.what(),
                    ::testing::StartsWith("the guest's console did not show \"login: \" within "));
    }
    watcher.join();
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_EQ(instance.emulator_pid(), std::nullopt);
    EXPECT_THAT(cancel_.processes(), IsEmpty());
    const auto steps = logger_.texts("step");
    // The boot stopped at the console, so no later step may have been logged.
    EXPECT_THAT(steps, ElementsAre("Launch qemu"));
    const auto lines = logger_.texts("std");
    // Needed before the indexes size() - 3 and size() - 2 below, which would wrap round on a
    // shorter list.
    ASSERT_THAT(lines, SizeIs(::testing::Ge(3U)));
    // The port, the emulator's call, and the prompt waited for in its literal form.
    EXPECT_EQ(lines[lines.size() - 3], fmt::format("ssh on port {}", instance.ssh_port()));
    EXPECT_EQ(lines.back(), "wait signal timeout: b'login: '");
    // The memory was given as "256m" and appears here as "256M". The processor options depend on
    // the machine running the test, so the expected text asks guest_processors() in the same way.
    EXPECT_EQ(lines[lines.size() - 2],
              "--\n" + guest->emulator_program().string() + " -m 256M -M vexpress-a15" +
                  " -cpu cortex-a15 -kernel zImage -dtb board.dtb -append root=/dev/" +
                  "mmcblk0p2 console=ttyAMA0 console=tty rw rootwait rootfstype=ext4 " +
                  " -serial stdio -drive format=raw,if=sd,file=" + image_ +
                  " -display none -no-reboot -netdev user,id=eth1,hostfwd=tcp::" +
                  std::to_string(instance.ssh_port()) +
                  "-:22 -device virtio-net-device,netdev=eth1" +
                  (guest_processors() > 1
                       ? fmt::format(" -smp {} --accel tcg,thread=multi", guest_processors())
                       : "") +
                  "\n--");
}

// Covers the waits in the order a boot meets them. In each case the script ends by itself, and the
// error must name how it ended and quote the last console line that is not blank.
TEST_F(ScriptedConsole, EmulatorEndingDuringAnyWaitOfTheBootIsReportedAtOnce) {
    struct Case {
        const char* name;
        std::string script;
        bool master;
        std::string message;
    };
    const std::string panic = "Kernel panic - not syncing: Attempted to kill init!";
    // The first script prints an empty line after the panic, which must not be what the message
    // quotes. The second one reads the user name and then ends where "Password: " was due. The
    // last one kills itself, so there is a signal to report and no exit status.
    const std::vector<Case> cases = {
        {"the console's login prompt",
         "#!/bin/sh\nprintf 'Booting Linux\\r\\n" + panic + "\\r\\n\\r\\n'\nsleep 0.2\nexit 3\n",
         false, "The emulator stopped (exit status 3) before the guest was up: " + panic},
        {"the password prompt of a master boot",
         "#!/bin/sh\nprintf 'login: '\nread -r user\nprintf '\\r\\n" + panic +
             "\\r\\n'\nsleep 0.2\nexit 3\n",
         true, "The emulator stopped (exit status 3) before the guest was up: " + panic},
        // The first attempt fails at once (no server), then the back-off.
        {"the SSH attempts",
         "#!/bin/sh\nprintf 'login: '\nsleep 0.3\nprintf '\\r\\n" + panic + "\\r\\n'\nexit 3\n",
         false, "The emulator stopped (exit status 3) before the guest was up: " + panic},
        {"a signal", "#!/bin/sh\necho 'Booting Linux'\nsleep 0.2\nkill -9 $$\n", false,
         "The emulator stopped (killed by signal 9) before the guest was up: Booting Linux"},
    };
    // The fixture's cancel_ and logger_ are shared by all the cases, so the check at the end of
    // each round also makes sure the next one starts without a registered process.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto guest = emulator(c.script, c.master);
        // Far longer than the test may take: the end is what ends the wait.
        guest->timings = {.timeout = 30s, .settle = 0ms, .ssh_backoff = 30s};
        RunningInstance instance(*guest, &logger_, cancel_);
        const auto start = std::chrono::steady_clock::now();
        try {
            instance.boot();
            ADD_FAILURE() << "booted";
        } catch (const QemuException& e) {
            // The message is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), c.message);
        }
        // The scripts live for about 0.2 to 0.3 seconds while the waits are set to 30, so passing
        // means that the end of the process woke the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(instance.emulator_pid(), std::nullopt);
        EXPECT_THAT(cancel_.processes(), IsEmpty());
    }
}

// The real emulator refuses an SD card whose size is no power of two before
// it loads anything, then prints advice lines after its error.
TEST_F(ScriptedConsole, RealEmulatorRefusingTheImageIsReportedWithItsError) {
    const fs::path qemu = "/usr/bin/qemu-system-arm";
    // The test is skipped on a machine without the emulator at this path, since the message it
    // checks comes from that program.
    if (::access(qemu.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "no " << qemu;
    }
    // 100 MiB lies between the powers of two 64 and 128 MiB. That refusal comes first, so the
    // kernel and device tree below need only exist and may hold nonsense.
    fs::resize_file(image_, std::uintmax_t{100} * 1024 * 1024);
    Emulator guest(folder_.write("zImage", "not a kernel"), folder_.write("board.dtb", "no"),
                   image_, &logger_, "256m");
    guest.set_emulator_program(qemu);
    guest.timings = {.timeout = 30s, .settle = 0ms, .ssh_backoff = 30s};
    RunningInstance instance(guest, &logger_, cancel_);
    const auto start = std::chrono::steady_clock::now();
    try {
        instance.boot();
        FAIL() << "booted";
    } catch (const QemuException& e) {
        // The emulator prints advice after its error line; the report has to pick the error and
        // leave the advice out.
        EXPECT_STREQ(e.what(),
                     "The emulator stopped (exit status 1) before the guest was up: "
                     "qemu-system-arm: Invalid SD card size: 100 MiB");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ScriptedConsole, OrdinaryBootTypesNothingAndTriesSshFourTimes) {
    const auto guest =
        emulator("#!/bin/sh\nprintf 'raspberrypi login: '\nexec cat >\"$0.typed\"\n");
    RunningInstance instance(*guest, &logger_, cancel_);
    // The console part succeeds, so the error that comes out is that of the SSH side, after four
    // attempts that each log one error.
    EXPECT_THROW(instance.boot(), SshError);
    EXPECT_THAT(errors(), SizeIs(4));
    // cat would have recorded every byte sent to the console. An ordinary boot only waits for the
    // prompt and must not type a login.
    EXPECT_EQ(typed(), "");
    EXPECT_THAT(logger_.texts("succ"), IsEmpty());
    EXPECT_THAT(cancel_.processes(), IsEmpty());
}

// A console that ignores the first `deaf` user names, then logs in and runs
// what is typed at the prompt, echoing it as a terminal does.
std::string master_console(int deaf) {
    // The command arrives in pieces, each typed after the echo of the one before, so the script
    // reads by length: "sudo systemctl" has 14 characters and " start ssh;" has 11. read -N needs
    // bash and keeps the leading space; IFS= does the same for the last piece, " exit". If the
    // pieces change, these lengths must change too. With deaf set to 2, the first two user names
    // are recorded without an answer and the third gets the password prompt.
    return fmt::format(R"(#!/bin/bash
typed="$0.typed"
printf 'raspberrypi login: '
deaf={}
while read -r user; do
  printf '%s\n' "$user" >>"$typed"
  if [ "$deaf" -gt 0 ]; then deaf=$((deaf - 1)); continue; fi
  break
done
printf '%s\r\nPassword: ' "$user"
read -r password; printf '%s\n' "$password" >>"$typed"
printf '\r\npi@raspberrypi:~$ '
read -r -N 14 a; printf '%s' "$a"
read -r -N 11 b; printf '%s' "$b"
IFS= read -r c; printf '%s\r\nlogout\r\n\r\nraspberrypi login: ' "$c"
printf '%s%s%s\n' "$a" "$b" "$c" >>"$typed"
exec sleep 30
)",
                       deaf);
}

TEST_F(ScriptedConsole, MasterBootStartsSshOnTheConsole) {
    const auto guest = emulator(master_console(2), true);
    RunningInstance instance(*guest, &logger_, cancel_);
    EXPECT_THROW(instance.boot(), SshError);
    // Two ignored user names and the accepted one make three, then come the password and the
    // command as the script put it together again from its pieces.
    EXPECT_EQ(typed(),
              "pi\npi\npi\n" + settings().guest_password + "\nsudo systemctl start ssh; exit\n");
    const auto errs = errors();
    // One error per login typed again, then the four SSH attempts; what the
    // console showed instead goes among the details.
    ASSERT_THAT(errs, SizeIs(2 + 4));
    EXPECT_EQ(errs[0], "The guest's console did not ask for the password after the login");
    EXPECT_EQ(errs[1], errs[0]);
    // The script stayed silent, so the text left over is empty apart from the boot timeout note
    // wrapped round it.
    EXPECT_THAT(logger_.texts("std"), ::testing::Contains("[b'\\nQEMU boot timeout\\n']"));
    EXPECT_THAT(logger_.texts("std"), ::testing::Contains("Starting SSH daemon manually"));
}

TEST_F(ScriptedConsole, MasterBootGivesUpAfterFiveWaits) {
    // Five ignored names use up all the tries, so the script never gets as far as asking for a
    // password.
    const auto guest = emulator(master_console(5), true);
    RunningInstance instance(*guest, &logger_, cancel_);
    try {
        instance.boot();
        FAIL() << "booted";
    } catch (const QemuException& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(
                                  "the guest's console did not show \"Password: \" within "));
    }
    EXPECT_EQ(typed(), "pi\npi\npi\npi\npi\n");
    // One error for each wait that ran out. SSH attempts would have added more, so the boot gave
    // up before them.
    EXPECT_THAT(errors(), SizeIs(5));
}

TEST_F(ScriptedConsole, CancellationDuringBootLeavesNoProcess) {
    const auto guest = emulator("#!/bin/sh\necho 'Uncompressing Linux...'\nexec sleep 30\n");
    RunningInstance instance(*guest, &logger_, cancel_);
    std::exception_ptr error;
    std::thread boot([&] {
        try {
            instance.boot();
        } catch (...) {
            error = std::current_exception();
        }
    });
    std::vector<ProcessId> pids;
    // Waits until the emulator is registered, as a cancellation has a process to kill only from
    // then on. The list is copied here because it is empty again after the boot has ended.
    while (pids.empty()) {
        std::this_thread::sleep_for(5ms);
        pids = cancel_.processes();
    }
    cancel_.cancel();
    boot.join();
    ASSERT_TRUE(error);
    // Rethrown in the test's thread to check its type; an exception must not leave the thread that
    // ran the boot.
    EXPECT_THROW(std::rethrow_exception(error), QemuException);
    EXPECT_FALSE(process_exists(static_cast<int>(pids.front())));
}

// Without a boot there is neither a process nor a session, so both calls have to throw at once and
// not start the emulator on their own.
TEST_F(ScriptedConsole, ShutdownWithoutBootFails) {
    const auto guest = emulator("#!/bin/sh\nexit 0\n");
    RunningInstance instance(*guest, &logger_, cancel_);
    EXPECT_THROW(instance.shutdown(), QemuException);
    EXPECT_THROW(instance.exec_cmd("true"), QemuException);
}

}  // namespace
}  // namespace hotspot
