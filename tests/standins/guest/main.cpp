// Stand-in for the ARM emulator running the Raspbian guest, for tests: it
// checks the emulator command line, plays the guest's serial console on its
// standard streams and serves SSH on the forwarded port, running commands
// in a sandbox folder that plays the guest's file system. Configured by the
// JSON file named by QUARN_STANDIN_GUEST.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.hpp"
#include "guest_config.hpp"
#include "sandbox.hpp"
#include "ssh_server.hpp"

namespace fs = std::filesystem;
using namespace standin;

namespace {

// The handler writes a byte to end 1 and the poll loops watch end 0, so a signal that lands just
// before a poll still wakes it. Both ends are non-blocking: drain can stop at an empty pipe, and
// the handler can't hang on a full one.
int signal_pipe[2] = {-1, -1};
// Zero until an ending signal arrives. SIGCHLD leaves it alone, so a child's exit wakes the loops
// without ending them.
volatile sig_atomic_t terminate_signal = 0;

void on_signal(int sig) {
    // The write below may change errno, which the interrupted code may be about to test.
    const int saved = errno;
    if (sig != SIGCHLD) {
        terminate_signal = sig;
    }
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

// Needs a non-blocking descriptor: the read that finds the pipe empty then fails, and that ends
// the loop.
void drain(int fd) {
    char buffer[256];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

const char* const boot_log[] = {
    "Booting Linux on physical CPU 0x0\r\n",
    "Linux version 4.19.118-v7+ (dom@buildbot) (gcc version 4.9.3) #1311 SMP\r\n",
    "CPU: ARMv7 Processor [412fc0f1] revision 1 (ARMv7), cr=10c5387d\r\n",
    "OF: fdt: Machine model: V2P-CA15_CA7\r\n",
    "Memory policy: Data cache writealloc\r\n",
    "mmc0: new SDHC card at address 4567\r\n",
    "mmcblk0: mmc0:4567 QEMU! \r\n",
    " mmcblk0: p1 p2\r\n",
    "EXT4-fs (mmcblk0p2): mounted filesystem with ordered data mode. Opts: (null)\r\n",
    "VFS: Mounted root (ext4 filesystem) on device 179:2.\r\n",
    "systemd[1]: systemd 241 running in system mode.\r\n",
    "[  OK  ] Reached target Multi-User System.\r\n",
};
const char* const login_banner = "\r\nRaspbian GNU/Linux 10 raspberrypi ttyAMA0\r\n\r\n";
const char* const login_prompt = "raspberrypi login: ";
const char* const shell_prompt = "pi@raspberrypi:~$ ";

// The serial console. Once the guest is up nobody has to read it, so it
// never blocks then: what does not fit in the pipe is dropped.
class Console {
  public:
    // Loops because one write may take only part of the text. While may_drop is false it waits for
    // the reader, so the boot log isn't cut short by a slow one; an error other than EINTR gives
    // up on the rest.
    void write(std::string_view text) {
        while (!text.empty()) {
            if (may_drop) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
                    return;
                }
            }
            // At most PIPE_BUF: a pipe that polls writable takes it whole.
            const ssize_t n =
                ::write(STDOUT_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            text.remove_prefix(n);
        }
    }
    bool may_drop = false;
};

// Plays the machine from boot to power-off in one process, which owns the console and the
// listening socket. Each served SSH connection gets a forked child, and commands in the sandbox
// talk back through request files that the main loop collects.
class Emulator {
  public:
    Emulator(std::vector<std::string> args, CommandLine cl, GuestConfig config, Sandbox& sandbox,
             int listen_fd)
        : args_(std::move(args)),
          cl_(std::move(cl)),
          config_(std::move(config)),
          sandbox_(sandbox),
          listen_fd_(listen_fd),
          refuse_left_(config_.refuse_ssh) {}
    ~Emulator() {
        if (ssh_bind_ != nullptr) {
            ssh_bind_free(ssh_bind_);  // also frees the host key it was given
        }
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The result is the process's exit status: 1 for the death in mid-boot, 0 after a signal or a
    // power-off.
    int run() {
        if (config_.silent) {
            while (pause_ms(1000)) {
            }
            return terminated();
        }
        const std::size_t lines = std::size(boot_log);
        for (std::size_t i = 0; i < lines; ++i) {
            // The log has 12 entries, so six are printed before the panic message takes the place
            // of the seventh.
            if (config_.die_mid_boot && i == lines / 2) {
                console_.write(
                    "Kernel panic - not syncing: VFS: Unable to mount root fs on "
                    "unknown-block(179,2)\r\n");
                return 1;
            }
            console_.write(boot_log[i]);
        }
        if (!pause_ms(config_.boot_delay_ms)) {
            return terminated();
        }
        ssh_bind_ = make_ssh_bind(sandbox_.host_path("/etc/ssh/ssh_host_ed25519_key"));
        // Has to run before ssh_enabled is asked, since it turns an "ssh" file on the image into
        // the marker that ssh_enabled looks for.
        sandbox_.first_boot();
        if (config_.ssh_at_boot || sandbox_.ssh_enabled()) {
            start_ssh();
        }
        console_.write(login_banner);
        console_.write(login_prompt);
        // From here on a blocked write would also hold up SSH connections and requests, which
        // share this thread.
        console_.may_drop = true;
        return main_loop();
    }

  private:
    enum class State { Login, Password, Shell };

    int main_loop() {
        bool stdin_open = true;
        while (true) {
            // Rebuilt each round, because standard input leaves the set when it ends and the
            // listener joins once SSH starts. The 100 ms limit on the poll matters too: a request
            // is just a file in the sandbox and wakes no descriptor, so the timeout is what gets
            // it noticed.
            std::vector<pollfd> fds = {{signal_pipe[0], POLLIN, 0}};
            if (stdin_open) {
                fds.push_back({STDIN_FILENO, POLLIN, 0});
            }
            if (listening_) {
                fds.push_back({listen_fd_, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 100);
            for (const auto& p : fds) {
                if (p.revents == 0) {
                    continue;
                }
                if (p.fd == signal_pipe[0]) {
                    drain(signal_pipe[0]);
                } else if (p.fd == STDIN_FILENO) {
                    char buffer[1024];
                    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                    if (n <= 0) {
                        // End of input closes the console's keyboard but not the guest. Left in
                        // the set, an ended stream would make each poll return at once.
                        stdin_open = n < 0 && errno == EINTR;
                    }
                    // A key may complete a line that powers the guest off, and the keys behind it
                    // in the buffer are then dropped.
                    for (ssize_t i = 0; i < n && !terminate_signal && !power_off_; ++i) {
                        on_key(buffer[i]);
                    }
                } else if (p.fd == listen_fd_) {
                    accept_connection();
                }
            }
            reap();
            check_requests();
            if (terminate_signal) {
                return terminated();
            }
            if (power_off_) {
                return power_off();
            }
        }
    }

    // Sleeps, unless a signal asks the emulator to end: then false.
    bool pause_ms(int ms) {
        // The end is fixed up front, so an early wake-up doesn't restart the wait. If 200 ms are
        // asked for and a child exits after 50, the next poll gets at most 150.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!terminate_signal) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            pollfd p{signal_pipe[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                drain(signal_pipe[0]);
            }
            reap();
        }
        return false;
    }

    void start_ssh() {
        // Both the boot and a later "ssh-start" request can lead here, so a repeated call does
        // nothing.
        if (!listening_) {
            ::listen(listen_fd_, 16);
            listening_ = true;
        }
    }

    void check_requests() {
        if (sandbox_.take_request("ssh-start")) {
            start_ssh();
        }
        // Only raises a flag, because this can be called from deep inside key handling. The main
        // loop does the shutdown once that has unwound.
        if (sandbox_.take_request("poweroff")) {
            power_off_ = true;
        }
    }

    void accept_connection() {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // The client sees its connection accepted and then closed. With refuse_ssh at 2, the first
        // two connections end this way and the third is served.
        if (refuse_left_ > 0) {
            --refuse_left_;
            ::close(fd);
            return;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The fork copied the emulator's handlers. They are reset before the pipe is closed,
            // or a signal could make the child write to a descriptor that is closed or reused.
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
                ::signal(sig, SIG_DFL);
            }
            ::close(signal_pipe[0]);
            ::close(signal_pipe[1]);
            ::close(listen_fd_);
            // The emulator's standard output is the serial console, so a connection must not be
            // able to read or write it by accident.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
            serve_connection(ssh_bind_, fd, config_, sandbox_);
        }
        ::close(fd);
        // The group is set on both sides of the fork, so it exists before the parent can signal
        // it, whichever process runs first.
        if (pid > 0) {
            ::setpgid(pid, pid);
            connections_.insert(pid);
        }
    }

    // Collects any finished child, adopted orphans included, whose ids erase nothing from the set.
    // It isn't called while run_console_command reads from its command, so that method's own
    // waitpid still finds the child.
    void reap() {
        int status;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            connections_.erase(pid);
        }
    }

    // Ends every connection (and so every command) and waits until no
    // descendant is left: the emulator adopts orphans as a subreaper.
    void stop_everything() {
        // A negative id signals the whole process group, which takes in the processes a connection
        // started that stayed in its group.
        for (pid_t pid : connections_) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        // Three seconds is the limit, so a process that is slow to die can't hold up the exit. A
        // result of 0 means that children remain but none has ended yet.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            int status;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid < 0) {
                return;  // no child left
            }
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    int terminated() {
        std::fprintf(stderr, "qemu-system-arm: terminating on signal %d\n",
                     static_cast<int>(terminate_signal));
        stop_everything();
        return 0;
    }

    // A signal cuts the pause short, but the shutdown still prints its message and returns 0.
    int power_off() {
        // Let the shutdown command's exit status reach the client first.
        pause_ms(300);
        console_.write("[  OK  ] Reached target Power-Off.\r\nreboot: Power down\r\n");
        stop_everything();
        return 0;
    }

    void on_key(char c) {
        // A line feed right after a carriage return belongs to the same Enter key. Typing "pi\r\n"
        // therefore gives on_line one "pi", not "pi" and then an empty line.
        if (c == '\n' && last_key_ == '\r') {
            last_key_ = c;
            return;
        }
        last_key_ = c;
        // Password keys and the erasing of them leave no trace on the console.
        const bool echo = state_ != State::Password;
        if (c == '\r' || c == '\n') {
            console_.write("\r\n");
            // Copied so that line_ can be emptied for the next input before the line is acted on.
            const std::string line = line_;
            line_.clear();
            on_line(line);
        } else if (c == 0x7f || c == '\b') {
            if (!line_.empty()) {
                line_.pop_back();
                if (echo) {
                    // Steps back, overwrites the character with a space and steps back again.
                    console_.write("\b \b");
                }
            }
        } else {
            line_ += c;
            if (echo) {
                console_.write(std::string_view(&c, 1));
            }
        }
    }

    // Moves the login dialogue on by one line. At the login prompt, "pi" leads to the password
    // prompt, and the configured password then leads to the shell; a wrong name or password leads
    // back to the login prompt. A wrong name is not reported until the password has been entered,
    // as on a real login.
    void on_line(const std::string& line) {
        log_event(config_, "console", line);
        switch (state_) {
            case State::Login:
                if (line.empty()) {
                    console_.write(login_prompt);
                    return;
                }
                user_ = line;
                console_.write("Password: ");
                state_ = State::Password;
                return;
            case State::Password:
                if (user_ == "pi" && line == config_.password) {
                    console_.write(
                        "Linux raspberrypi 4.19.118-v7+ #1311 SMP armv7l\r\n\r\n"
                        "SSH is enabled and the default password for the 'pi' user has not "
                        "been changed.\r\n\r\n");
                    console_.write(shell_prompt);
                    state_ = State::Shell;
                } else {
                    console_.write("\r\nLogin incorrect\r\n");
                    console_.write(login_prompt);
                    state_ = State::Login;
                }
                return;
            case State::Shell:
                run_shell_line(line);
                return;
        }
    }

    // Runs a typed line in the guest; "exit" at its end logs out.
    void run_shell_line(const std::string& line) {
        // The word must come last and start a command: "ls; exit" logs out, while "echo exit" and
        // "exit 0" do not.
        static const std::regex logout_re(R"((^|[;&|])\s*(exit|logout)\s*$)");
        // A blank line starts no process and just brings up the prompt again.
        if (line.find_first_not_of(" \t") != std::string::npos) {
            run_console_command(line);
        }
        // The command may have asked for a power-off. Checking here keeps a fresh prompt from
        // being printed after it.
        check_requests();
        if (terminate_signal || power_off_) {
            return;
        }
        if (std::regex_search(line, logout_re)) {
            console_.write("logout\r\n");
            console_.write(login_banner);
            console_.write(login_prompt);
            state_ = State::Login;
        } else {
            console_.write(shell_prompt);
        }
    }

    // The main loop stands still until the command is done. Keys typed meanwhile wait in standard
    // input, and new SSH clients wait in the listen queue.
    void run_console_command(const std::string& line) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Output and errors share one pipe, so they reach the console in the order they were
        // written. The parent's copy of the write end must be closed before reading, or the end of
        // the output would never show.
        const pid_t pid = spawn(sandbox_.wrap({"/bin/sh", "-c", line}), null, out[1], out[1]);
        ::close(null);
        ::close(out[1]);
        while (!terminate_signal) {
            pollfd fds[2] = {{out[0], POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            // The poll has no timeout, so this byte is what lets a signal in. After SIGCHLD the
            // loop goes on reading; after an ending signal its condition stops it.
            if (fds[1].revents != 0) {
                drain(signal_pipe[0]);
            }
            if (fds[0].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            // The terminal turns line feeds into carriage return + line feed.
            std::string text;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    text += '\r';
                }
                text += buffer[i];
            }
            console_.write(text);
        }
        ::close(out[0]);
        if (terminate_signal) {
            ::kill(pid, SIGKILL);
        }
        int status;
        ::waitpid(pid, &status, 0);
    }

    std::vector<std::string> args_;
    CommandLine cl_;
    GuestConfig config_;
    // Borrowed: main declares the sandbox before the emulator, so it is destroyed after it.
    Sandbox& sandbox_;
    int listen_fd_;
    // Null until the boot delay has passed, so an emulator ended earlier has nothing to free.
    ssh_bind ssh_bind_ = nullptr;
    bool listening_ = false;
    // Initialised from config_, which must stay declared above it: members are set in declaration
    // order, and the constructor's argument has been moved from by then.
    int refuse_left_;
    bool power_off_ = false;
    // The connection children still to be collected; each id is also that of the child's process
    // group.
    std::set<pid_t> connections_;
    Console console_;
    State state_ = State::Login;
    std::string line_;
    std::string user_;
    // Kept across reads, since a carriage return and its line feed can arrive in different
    // buffers.
    char last_key_ = 0;
};

// The forwarded port is taken at start, as the emulator's user network
// does; connections are refused until the guest's SSH service listens.
int bind_port(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a test start again on the same port while connections of the previous run linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The pipe has to exist before the handlers that write to it. SIGPIPE is ignored, so writing to a
// console whose reader has gone fails with an error, which Console::write handles, and doesn't end
// the process.
void install_signal_handlers() {
    ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // Interrupted calls such as waitpid carry on by themselves. On Linux poll still returns early,
    // which the loops allow for.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        ::sigaction(sig, &sa, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    GuestConfig config;
    try {
        config = load_guest_config();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qemu-system-arm: stand-in configuration: %s\n", e.what());
        return 1;
    }
    // Logged before the check, so a test can also see a command line that is refused.
    log_event(config, "argv", args);

    CommandLine cl;
    try {
        cl = parse_command_line(args);
    } catch (const CommandLineError& e) {
        std::fprintf(stderr, "qemu-system-arm: %s\n", e.what());
        return 1;
    }
    // An image at /tmp/pi.img gets the root /tmp/pi.img.guest beside it, so a later run on the
    // same image finds the same guest files.
    if (config.root.empty()) {
        config.root = cl.image.string() + ".guest";
    }

    // Taken before the sandbox is touched, so a port in use ends the run without changing the
    // guest's files.
    const int listen_fd = bind_port(cl.ssh_port);
    if (listen_fd < 0) {
        std::fprintf(stderr,
                     "qemu-system-arm: -netdev user,id=eth1,hostfwd=tcp::%d-:22: Could not set up "
                     "host forwarding rule 'tcp::%d-:22'\n",
                     cl.ssh_port, cl.ssh_port);
        return 1;
    }

    // Whatever the guest starts must not outlive the emulator.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    install_signal_handlers();

    try {
        Sandbox sandbox(config.root, fs::absolute(cl.image), STANDIN_GUEST_TOOLS);
        sandbox.prepare();
        // What the stand-in sudo compares its standard input with.
        if (config.sudo_password) {
            std::ofstream(sandbox.host_path("/etc/standin/sudo-password")) << config.password;
        } else {
            // The folder may come from an earlier run that had the setting on. Removing a file
            // that isn't there is no error.
            fs::remove(sandbox.host_path("/etc/standin/sudo-password"));
        }
        Emulator emulator(args, cl, config, sandbox, listen_fd);
        return emulator.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qemu-system-arm: stand-in guest: %s\n", e.what());
        return 1;
    }
}
