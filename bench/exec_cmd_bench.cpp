// Relays a guest command's output through the stand-in guest's SSH server
// into a console logger writing to a file, side by side with OpenSSH's own
// client (logged in with sshpass) running the same command against the same
// server into a file. Prints key=value figures for exec_cmd.sh.
//   exec_cmd_bench STANDIN_QEMU WORK_DIR ROUNDS LINES
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

#include "guest/running_instance.hpp"
#include "util/cli_logger.hpp"
#include "util/settings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes of the system time. An exception from the work passes
// through and no time is returned.
double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `cmd` with its standard output into `out`; throws unless it succeeds.
void run_into(const hotspot::Command& cmd, const fs::path& out) {
    // O_TRUNC empties the file first, so after several rounds it holds the last round's output
    // alone.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + out.string());
    }
    hotspot::SubprocessOptions options;
    options.stdout_fd = fd;
    // The command's own error messages go to this program's stderr, not into the measured output.
    options.stderr_mode = hotspot::Output::inherit;
    hotspot::Subprocess child(cmd, options);
    ::close(fd);
    if (const int status = child.wait(); status != 0) {
        throw std::runtime_error(fmt::format("{} ended with status {}", cmd[0], status));
    }
}

// The last line of a file holding `lines` numbered lines, or a complaint.
void check_output(const fs::path& file, long lines, const std::string& last_line) {
    // The count is a lower bound and not an exact match, because the logger's file also holds its
    // own messages and the output of every round. The last line shows that the output came through
    // to its end.
    std::ifstream in(file);
    std::string line;
    std::string last;
    long count = 0;
    while (std::getline(in, line)) {
        ++count;
        last = line;
    }
    if (count < lines || last != last_line) {
        throw std::runtime_error(
            fmt::format("{}: {} lines ending with \"{}\"", file.string(), count, last));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s STANDIN_QEMU WORK_DIR ROUNDS LINES\n", argv[0]);
        return 2;
    }
    const fs::path standin = fs::absolute(argv[1]);
    const fs::path work = fs::absolute(argv[2]);
    const int rounds = std::stoi(argv[3]);
    const long lines = std::stol(argv[4]);
    try {
        const fs::path image = work / "guest.img";
        // resize_file needs an existing file, so an empty one is made first and then extended with
        // zeros to 64 MiB.
        std::ofstream(image).close();
        fs::resize_file(image, std::uintmax_t{64} * 1048576);
        std::ofstream(work / "zImage") << "kernel";
        std::ofstream(work / "board.dtb") << "dtb";
        // The doubled braces are fmt's way of writing one literal brace.
        std::ofstream(work / "guest.json")
            << fmt::format(R"({{"root": "{}", "boot_delay_ms": 0}})", (work / "root").string());
        ::setenv("QUARN_STANDIN_GUEST", (work / "guest.json").c_str(), 1);

        std::ofstream log_file(work / "exec_cmd.log", std::ios::binary);
        hotspot::CLILogger logger(log_file);
        hotspot::CancelEvent cancel;
        hotspot::Emulator emulator(work / "zImage", work / "board.dtb", image, &logger, "256m");
        emulator.set_emulator_program(standin);
        emulator.timings.settle = std::chrono::milliseconds(0);
        hotspot::RunningInstance guest(emulator, &logger, cancel);
        // Done outside the timing: exec_cmd's figure holds no boot or login.
        guest.boot();

        // seq prints 1 to LINES, one number a line, so with 1000 lines the last is "1000", which
        // the checks at the end compare.
        const std::string command = fmt::format("seq {}", lines);
        const std::string port = std::to_string(guest.ssh_port());
        // Each run of this command makes a connection and logs in anew. The options keep the
        // user's own configuration, known hosts and keys out of it, so that the password from
        // sshpass is what logs in.
        const hotspot::Command ssh = {"sshpass",
                                      "-p",
                                      hotspot::settings().guest_password,
                                      "ssh",
                                      "-F",
                                      "/dev/null",
                                      "-p",
                                      port,
                                      "-o",
                                      "StrictHostKeyChecking=no",
                                      "-o",
                                      "UserKnownHostsFile=/dev/null",
                                      "-o",
                                      "LogLevel=ERROR",
                                      "-o",
                                      "PubkeyAuthentication=no",
                                      "pi@127.0.0.1",
                                      command};
        const fs::path ssh_out = work / "ssh.out";
        const fs::path mux_out = work / "ssh-mux.out";
        // exec_cmd runs on a connection made at the boot; so does OpenSSH's
        // client when a master connection is open.
        const std::string control = "ControlPath=" + (work / "control").string();
        hotspot::Command master_cmd = ssh;
        // Drops the remote command, since -N runs none. The new options go in at index 4, right
        // after "sshpass -p PASSWORD ssh", so they reach ssh and not sshpass.
        master_cmd.pop_back();
        master_cmd.insert(master_cmd.begin() + 4, {"-o", control, "-M", "-N"});
        // Kept as a child of ours: with "-f" it would go when sshpass does.
        hotspot::SubprocessOptions quiet;
        quiet.stdout_mode = hotspot::Output::discard;
        quiet.stderr_mode = hotspot::Output::discard;
        hotspot::Subprocess master(master_cmd, quiet);
        const hotspot::Command check = {"ssh",   "-F", "/dev/null", "-o",
                                        control, "-O", "check",     "pi@127.0.0.1"};
        // The check succeeds once the master answers on its control socket. Up to 100 pauses of 50
        // ms give it at least 5 s before the run is given up.
        for (int tries = 0; hotspot::Subprocess(check, quiet).wait() != 0; ++tries) {
            if (tries == 100) {
                throw std::runtime_error("the OpenSSH master connection did not come up");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // No sshpass here: the session goes through the master's connection, which has already
        // logged in.
        const hotspot::Command mux = {"ssh",   "-F", "/dev/null",      "-p",           port,   "-o",
                                      control, "-o", "LogLevel=ERROR", "pi@127.0.0.1", command};

        // Starting at the largest value lets the first round replace it in each min below.
        double ours = std::numeric_limits<double>::max();
        double theirs = std::numeric_limits<double>::max();
        double theirs_mux = std::numeric_limits<double>::max();
        // The three ways take turns within a round, so a slow spell of the machine does not fall
        // on one of them alone. The best time of each is kept.
        for (int round = 0; round < rounds; ++round) {
            ours = std::min(ours, seconds_of([&] { guest.exec_cmd(command); }));
            theirs = std::min(theirs, seconds_of([&] { run_into(ssh, ssh_out); }));
            theirs_mux = std::min(theirs_mux, seconds_of([&] { run_into(mux, mux_out); }));
        }
        // With -N the master does not end by itself, so it is told to exit before the wait below,
        // which would otherwise block.
        hotspot::Subprocess({"ssh", "-F", "/dev/null", "-o", control, "-O", "exit", "pi@127.0.0.1"},
                            quiet)
            .wait();
        master.wait();
        guest.shutdown();
        // Closed after the shutdown, whose "VM is off." is the last line expected, and before the
        // check, so that buffered lines are in the file when it is read.
        log_file.close();
        check_output(work / "exec_cmd.log", lines, "VM is off.");
        check_output(ssh_out, lines, std::to_string(lines));
        check_output(mux_out, lines, std::to_string(lines));
        std::printf("exec_cmd_seconds=%.6f\nssh_seconds=%.6f\nssh_mux_seconds=%.6f\n", ours, theirs,
                    theirs_mux);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
