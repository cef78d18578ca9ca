// The stand-in emulator and guest that the running-guest tests boot, driven
// directly: its command-line checks, serial console, SSH, SFTP, power-off
// and its ansible-playbook.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "guest/running_instance.hpp"
#include "host/mount.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchFolder;

// The playbook bundle that the last test copies into the guest's folder; the fixture path comes
// from the build.
const fs::path kBundle = fs::path(HOTSPOT_TEST_FIXTURES) / "standin_guest" / "bundle";

// Binding to port 0 lets the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before returning so that the emulator can bind the port itself; nothing
// reserves it in between.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    // Saved before close(), which may overwrite errno, so that the exception names the call that
    // failed.
    const int error = errno;
    ::close(fd);
    if (!bound) {
        throw std::system_error(error, std::generic_category(), "no free port");
    }
    // The address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

// An unreadable file gives an empty string. events() relies on that before the log exists, and
// count_processes() for a process that ended during the scan.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The emulator process, with its console on two pipes as the product runs
// it (error stream joined to the output).
class EmulatorProcess {
  public:
    EmulatorProcess(const std::vector<std::string>& args, const std::string& config_file) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of every program started later, this emulator
        // included. The copies dup2 makes in the child do not carry the flag, so it keeps just 0,
        // 1 and 2.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test that dies must not leave a guest running.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::setenv("QUARN_STANDIN_GUEST", config_file.c_str(), 1);
            // The pointers refer to the strings in `args`, which live until execv replaces the
            // process. The list must end with a null pointer. execv does not search PATH, so the
            // first argument has to be a path; if it cannot be run, the child exits with 127.
            std::vector<char*> argv;
            argv.reserve(args.size() + 1);
            for (const auto& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent keeps the end that writes to the emulator's input and the end that reads its
        // output. Its copies of the other two are closed, or a read would not see the end of the
        // output once the emulator is gone.
        in_ = in[1];
        out_ = out[0];
    }
    // If wait_exit() already has a status, the process was reaped and its number may belong to
    // another one, so no signal is sent. Otherwise it gets three seconds to end after SIGTERM;
    // after that it is killed and waited for, which leaves no zombie.
    ~EmulatorProcess() {
        // SIGTERM first: the emulator then reaps what it started.
        if (!status_) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(3s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        ::close(in_);
        ::close(out_);
    }

    // Reads the console until `text` shows up after what an earlier wait
    // consumed.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Text that has already been read is searched first, from consumed_ on, so a prompt
            // that came early is found without waiting.
            const auto found = output_.find(text, consumed_);
            if (found != std::string::npos) {
                // Moves past the match, so that the same prompt has to appear again to satisfy the
                // next wait. After "raspberrypi login: " a wait for "pi" therefore matches the
                // echo of the typed name, not the host name before it.
                consumed_ = found + text.size();
                return true;
            }
            // Fails when the limit has passed and also when the console was closed, so an emulator
            // that ended does not hold the test until the limit.
            if (!read_some(end)) {
                return false;
            }
        }
    }

    // Sends the keys exactly as given; a line needs its own "\n". The assertion leaves this method
    // only, so the calling test goes on to its next wait.
    void type(const std::string& keys) {
        ASSERT_EQ(::write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // The exit status, or nothing if it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // waitpid reports an exit only once, so the result stays in status_ and later calls return
        // it without asking again.
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A death by signal is mapped as a shell does it: SIGKILL, number 9, gives 128 + 9
                // = 137.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // Takes what is still in the pipe without waiting, whether the process ended or not. Tests
        // can therefore compare output() right after this call.
        while (read_some(std::chrono::steady_clock::now())) {
        }
        return status_;
    }

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

  private:
    // Does one poll and at most one read, appending up to 4096 bytes to output_. It returns false
    // for a timeout, an error and the end of the output alike.
    bool read_some(std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // A deadline in the past gives a negative number, which poll would take as waiting without
        // limit. Zero makes it return at once, as the draining loop in wait_exit() needs.
        const auto wait_ms = std::max<std::chrono::milliseconds::rep>(0, left.count());
        if (::poll(&p, 1, static_cast<int>(wait_ms)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        output_.append(buffer, n);
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    // Index into output_ just after the last text that wait_for() matched.
    std::size_t consumed_ = 0;
    // Stays empty until the process was reaped; both wait_exit() and the destructor decide by it.
    std::optional<int> status_;
};

// Both streams are kept apart and whole, so that a test can compare them byte by byte.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A libssh client, as the product connects: password only, no keys.
class SshClient {
  public:
    SshClient() : session_(ssh_new()) {}
    // Runs at the end of the expression for a temporary client, as in SshClient().connect(port_),
    // so such a probe leaves no session open.
    ~SshClient() {
        ssh_disconnect(session_);
        ssh_free(session_);
    }

    // Empty on success, else the error.
    std::string connect(int port, const std::string& password = "lanternfy") {
        const int no = 0;
        const int yes = 1;
        ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session_, SSH_OPTIONS_USER, "pi");
        // Keeps keys of the account running the tests out of the login, so the password alone
        // decides.
        ssh_options_set(session_, SSH_OPTIONS_PUBKEY_AUTH, &no);
        // Keeps the run away from the known-hosts file of the account. connect() itself compares
        // no host key; a test that cares uses host_key_hash().
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &yes);
        if (ssh_connect(session_) != SSH_OK) {
            return ssh_get_error(session_);
        }
        // The prefix separates a refused password from a failed connection in the returned text.
        if (ssh_userauth_password(session_, nullptr, password.c_str()) != SSH_AUTH_SUCCESS) {
            return std::string("authentication: ") + ssh_get_error(session_);
        }
        return {};
    }

    // Needs a connected session. The result is the raw digest of 32 bytes, not printable text, and
    // is meant for comparison between boots. It is copied into a string before libssh's buffer is
    // freed.
    std::string host_key_hash() {
        ssh_key key = nullptr;
        unsigned char* hash = nullptr;
        size_t len = 0;
        ssh_get_server_publickey(session_, &key);
        ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len);
        std::string text(reinterpret_cast<char*>(hash), len);
        ssh_clean_pubkey_hash(&hash);
        ssh_key_free(key);
        return text;
    }

    // Returns without waiting for the command. The caller owns the channel and must free it before
    // the session goes away.
    ssh_channel start(const std::string& command) {
        ssh_channel channel = ssh_channel_new(session_);
        EXPECT_EQ(ssh_channel_open_session(channel), SSH_OK);
        EXPECT_EQ(ssh_channel_request_exec(channel, command.c_str()), SSH_OK);
        return channel;
    }

    CommandResult exec(const std::string& command) {
        ssh_channel channel = start(command);
        CommandResult result;
        char buffer[65536];
        // Both streams in turn, so that neither can fill up and stall the other.
        while (true) {
            // The fifth argument chooses the stream, 0 for the output and 1 for errors. Each read
            // waits 20 ms at most, so a silent stream holds up the other one only briefly.
            const int out = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20);
            if (out > 0) {
                result.out.append(buffer, out);
            }
            const int err = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 1, 20);
            if (err > 0) {
                result.err.append(buffer, err);
            }
            // Nothing read may just mean that the 20 ms ran out, so the loop ends only when both
            // streams gave nothing and the channel is at its end of file, or when a read failed.
            if (out == SSH_ERROR || err == SSH_ERROR ||
                (out == 0 && err == 0 && ssh_channel_is_eof(channel))) {
                break;
            }
        }
        // Has to be asked before the channel is freed below.
        result.status = ssh_channel_get_exit_status(channel);
        ssh_channel_close(channel);
        ssh_channel_free(channel);
        return result;
    }

    // Writes the file in pieces of 65536 bytes, the last one possibly shorter, and checks that
    // each was taken whole. A failed assertion returns from here only; the caller then notices it
    // by comparing the file.
    void put(const std::string& data, const std::string& remote) {
        sftp_session sftp = sftp_new(session_);
        ASSERT_EQ(sftp_init(sftp), SSH_OK);
        sftp_file file = sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_NE(file, nullptr) << ssh_get_error(session_);
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            const auto chunk = std::min<std::size_t>(65536, data.size() - at);
            ASSERT_EQ(sftp_write(file, data.data() + at, chunk), static_cast<ssize_t>(chunk));
        }
        sftp_close(file);
        sftp_free(sftp);
    }

  private:
    ssh_session session_;
};

class StandinGuestEmulator : public ::testing::Test {
  protected:
    StandinGuestEmulator() : port_(free_port()) {
        scratch_.write("zImage", "kernel");
        scratch_.write("board.dtb", "dtb");
        image_ = scratch_ / "disk.img";
        std::ofstream(image_).close();
        // 64 << 20 is 67108864 bytes, a power of two, as the size check on SD cards demands.
        fs::resize_file(image_, 64 << 20);
    }

    // The product's own line, so that the stand-in is held to what it is sent.
    std::vector<std::string> args() const {
        // The order of this line matters: the test of bad command lines changes arguments by
        // index. Port and image are read at each call, so a changed port_ takes effect at the next
        // boot.
        return emulator_command({.program = HOTSPOT_STANDIN_QEMU,
                                 .kernel = scratch_ / "zImage",
                                 .dtb = scratch_ / "board.dtb",
                                 .image = image_,
                                 .memory = "2048M",
                                 .ssh_port = port_});
    }

    std::string fmt_port(const std::string& pattern) const {
        auto text = pattern;
        text.replace(text.find("{}"), 2, std::to_string(port_));
        return text;
    }

    // Boots the stand-in with these settings on top of a log and no pause.
    std::unique_ptr<EmulatorProcess> boot(nlohmann::json config = nlohmann::json::object(),
                                          const std::vector<std::string>& argv = {}) {
        // The log path is forced, whereas emplace on the next line leaves a boot delay that the
        // test has set itself. The file is written before the process starts, which is when it is
        // needed.
        config["log"] = log_file();
        config.emplace("boot_delay_ms", 0);
        scratch_.write("guest.json", config.dump());
        // An empty list stands for the usual line from args(); a test passes its own only to
        // change or extend it.
        return std::make_unique<EmulatorProcess>(argv.empty() ? args() : argv,
                                                 scratch_ / "guest.json");
    }

    std::string log_file() const { return scratch_ / "events.jsonl"; }

    // The values logged under `key`, in order.
    std::vector<nlohmann::json> events(const std::string& key) const {
        std::vector<nlohmann::json> found;
        std::istringstream lines(read_file(log_file()));
        for (std::string line; std::getline(lines, line);) {
            // Expects one JSON object per line. Events without the key are passed over, so the
            // order among the found ones is that of the log.
            const auto event = nlohmann::json::parse(line);
            if (event.contains(key)) {
                found.push_back(event[key]);
            }
        }
        return found;
    }

    // These configurations name no root folder, and the guest's files then lie beside the image. A
    // second boot with the same image finds what the first one left there.
    fs::path guest_root() const { return image_ + ".guest"; }

    ScratchFolder scratch_;
    std::string image_;
    int port_;
};

TEST_F(StandinGuestEmulator, RefusesBadCommandLinesAsTheEmulatorDoes) {
    const int held_port = free_port();
    // This socket stays open through the whole test to keep the port taken. Close-on-exec stops
    // the emulators started meanwhile from holding it as well.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(held_port);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    scratch_.write("odd.img", "");
    // 100 << 20 bytes is 100 MiB, between the powers of two 64 and 128.
    fs::resize_file(scratch_ / "odd.img", 100 << 20);

    using Args = std::vector<std::string>;
    // Builds a change that replaces the argument at one position. In the line from args() index 4
    // is the machine, 8 the kernel, 10 the device tree, 16 the drive and 21 the network; a new
    // argument in front of them shifts these numbers.
    const auto set = [](std::size_t at, const std::string& value) {
        return [at, value](Args& a) { a[at] = value; };
    };
    const struct {
        const char* name;
        std::function<void(Args&)> change;
        std::vector<std::string> messages;
    } cases[] = {
        {"extra option", [](Args& a) { a.push_back("-snapshot"); }, {"'-snapshot'"}},
        {"other machine", set(4, "virt"), {"-M virt"}},
        {"missing kernel",
         set(8, "/nonexistent/zImage"),
         {"could not load kernel '/nonexistent/zImage'"}},
        {"missing device tree",
         set(10, "/nonexistent/x.dtb"),
         {"Couldn't open dtb file /nonexistent/x.dtb"}},
        {"missing image",
         set(16, "format=raw,if=sd,file=/nonexistent.img"),
         {"Could not open '/nonexistent.img'"}},
        {"SD size no power of two",
         set(16, "format=raw,if=sd,file=" + scratch_ / "odd.img"),
         {"Invalid SD card size: 100 MiB", "SD card size has to be a power of 2, e.g. 128 MiB"}},
        {"option missing", [](Args& a) { a.erase(a.begin() + 19); }, {"-no-reboot"}},
        {"five processors",
         [](Args& a) {
             a.insert(a.end(), {"-smp", "5", "--accel", "tcg,thread=multi"});
         },
         {"The max CPUs supported by machine 'vexpress-a15' is 4"}},
        {"processors without accelerator",
         [](Args& a) {
             a.insert(a.end(), {"-smp", "2"});
         },
         {"--accel"}},
        {"port taken",
         set(21, "user,id=eth1,hostfwd=tcp::" + std::to_string(held_port) + "-:22"),
         {"Could not set up host forwarding rule 'tcp::" + std::to_string(held_port) + "-:22'"}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one change does not carry over to the next.
        auto argv = args();
        c.change(argv);
        auto emulator = boot({}, argv);
        // wait_exit() also drains the console, so the output searched below is complete.
        EXPECT_EQ(emulator->wait_exit(5s), 1) << c.name;
        for (const auto& message : c.messages) {
            EXPECT_THAT(emulator->output(), HasSubstr(message)) << c.name;
        }
        EXPECT_THAT(emulator->output(), Not(HasSubstr("login:"))) << c.name;
    }
    ::close(holder);
}

TEST_F(StandinGuestEmulator, ConsoleLoginStartsSshOnAMasterImage) {
    auto argv = args();
    // Four processors are the most this machine accepts, so this also covers the longer form of
    // the line.
    argv.insert(argv.end(), {"-smp", "4", "--accel", "tcg,thread=multi"});
    auto guest = boot({{"ssh_at_boot", false}}, argv);
    ASSERT_TRUE(guest->wait_for("raspberrypi login: "));
    // The login prompt is already up, so a failed connection here means that the service is not
    // running, not that the guest is still booting.
    EXPECT_NE(SshClient().connect(port_), "") << "SSH must wait for the console";

    guest->type("pi\n");
    // Consumes the echo of the name, which shows that the terminal repeats what is typed. The
    // password is not echoed, as the checks on the output further down confirm.
    ASSERT_TRUE(guest->wait_for("pi"));
    ASSERT_TRUE(guest->wait_for("Password: "));
    guest->type("not-it\n");
    ASSERT_TRUE(guest->wait_for("Login incorrect"));
    // After a wrong password the console must start over with the user name, so the second try
    // goes through both prompts again.
    ASSERT_TRUE(guest->wait_for("raspberrypi login: "));
    guest->type("pi\n");
    ASSERT_TRUE(guest->wait_for("Password: "));
    guest->type("lanternfy\n");
    ASSERT_TRUE(guest->wait_for(":~$ "));
    // Typed in pieces, each echoed before the next, as the product does.
    guest->type("sudo systemctl");
    ASSERT_TRUE(guest->wait_for("sudo systemctl"));
    guest->type(" start ssh;");
    ASSERT_TRUE(guest->wait_for(" start ssh;"));
    guest->type(" exit\n");
    ASSERT_TRUE(guest->wait_for("logout"));
    // The exit at the end of the command closes the shell and brings the prompt back, so the
    // service must outlive the login that started it.
    ASSERT_TRUE(guest->wait_for("login: "));

    SshClient ssh;
    ASSERT_EQ(ssh.connect(port_), "");
    EXPECT_EQ(ssh.exec("echo up").out, "up\n");
    EXPECT_THAT(guest->output(), Not(HasSubstr("not-it")));
    EXPECT_THAT(guest->output(), Not(HasSubstr("lanternfy")));
    // One entry per line typed, wrong password included. The command came in three pieces and is
    // still logged as one line, since it is complete only at its newline.
    EXPECT_THAT(events("console"),
                ElementsAre("pi", "not-it", "pi", "lanternfy", "sudo systemctl start ssh; exit"));
    EXPECT_EQ(events("argv").at(0), nlohmann::json(argv));
}

TEST_F(StandinGuestEmulator, SilentOrDyingGuestsNeverShowTheLoginPrompt) {
    auto silent = boot({{"silent", true}});
    // An empty result means that it still runs. The call has drained the console too, so the
    // comparison with "" on the next line covers the whole half second.
    EXPECT_FALSE(silent->wait_exit(500ms));
    EXPECT_EQ(silent->output(), "");
    ::kill(silent->pid(), SIGTERM);
    // Checks that there is a status, whatever its value.
    EXPECT_TRUE(silent->wait_exit(2s));

    auto dying = boot({{"die_mid_boot", true}});
    // Unlike the silent guest this one ends by itself, with status 1, after it has printed the
    // beginning of a boot.
    EXPECT_EQ(dying->wait_exit(5s), 1);
    EXPECT_THAT(dying->output(), HasSubstr("Booting Linux"));
    EXPECT_THAT(dying->output(), Not(HasSubstr("login: ")));
}

TEST_F(StandinGuestEmulator, CommandsRunInTheGuestFolderWithTheirStatus) {
    // The text need not be the whole command: "sudo apt-get update -y" below contains it and gets
    // status 5, while the apt-get install before it succeeds.
    auto guest = boot({{"fail_command", "apt-get update"}, {"fail_status", 5}});
    ASSERT_TRUE(guest->wait_for("login: "));
    SshClient ssh;
    // The wrong password is tried on a session of its own, so the good login below starts afresh.
    EXPECT_NE(ssh.connect(port_, "wrong"), "");
    SshClient client;
    ASSERT_EQ(client.connect(port_), "");

    // Besides status and streams, the cases show the guest's view: its own host name, the home
    // folder as working directory, the disk under /dev, and a sudo that works on paths inside the
    // guest.
    const struct {
        std::string command;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"hostname; pwd; test -f /dev/mmcblk0 && echo disk", 0, "raspberrypi\n/home/pi\ndisk\n",
         ""},
        {"sudo touch /home/pi/made && sudo apt-get install -y ansible", 0,
         "Reading package lists... Done\n", ""},
        {"sudo apt-get update -y", 5, "", ""},
    };
    for (const auto& c : cases) {
        const auto result = client.exec(c.command);
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.out, c.out) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
    }
    // The command named /home/pi/made, and the file has to lie below the guest's folder, not in
    // the host's /home.
    EXPECT_TRUE(fs::exists(guest_root() / "home/pi/made"));

    // Large output on both streams at once arrives whole.
    const auto flood = client.exec("seq 200000; seq 200000 >&2");
    EXPECT_EQ(flood.status, 0);
    // The length of seq 200000 with its newlines: 9*2 + 90*3 + 900*4 + 9000*5 + 90000*6 + 100001*7
    // = 1288895 bytes.
    EXPECT_EQ(flood.out.size(), 1288895u);
    EXPECT_TRUE(flood.out.ends_with("\n199999\n200000\n"));
    // Compared inside EXPECT_TRUE so that a difference prints the short note and not two texts of
    // more than a megabyte.
    EXPECT_TRUE(flood.err == flood.out) << "the error stream differs";

    std::vector<nlohmann::json> expected;
    for (const auto& c : cases) {
        expected.emplace_back(c.command);
    }
    expected.emplace_back("seq 200000; seq 200000 >&2");
    // The log must hold these commands in order and nothing else, so the refused login left no
    // entry.
    EXPECT_EQ(events("exec"), expected);
}

TEST_F(StandinGuestEmulator, DropsTheFirstConnectionsWhenAsked) {
    // Connections are counted, not logins: the first two are dropped before a password is asked
    // for and the third gets through.
    auto guest = boot({{"refuse_ssh", 2}});
    ASSERT_TRUE(guest->wait_for("login: "));
    EXPECT_NE(SshClient().connect(port_), "");
    EXPECT_NE(SshClient().connect(port_), "");
    SshClient third;
    ASSERT_EQ(third.connect(port_), "");
    EXPECT_EQ(third.exec("true").status, 0);
}

TEST_F(StandinGuestEmulator, SftpUploadsLandInTheGuestFolder) {
    auto guest = boot();
    ASSERT_TRUE(guest->wait_for("login: "));
    SshClient ssh;
    ASSERT_EQ(ssh.connect(port_), "");

    // 3 << 20 is 3145728 bytes, which put() sends as exactly 48 pieces of 65536. The fixed seed
    // makes the content the same in each run.
    std::string data(3 << 20, '\0');
    std::mt19937 random(7);
    for (auto& byte : data) {
        byte = static_cast<char>(random());
    }
    ssh.put(data, "/tmp/upload.bin");
    EXPECT_EQ(read_file(guest_root() / "tmp/upload.bin"), data);
    // An SFTP upload and a shell command must see the same folders: the path written by one is
    // moved by the other.
    EXPECT_EQ(ssh.exec("sudo mv -T /tmp/upload.bin /etc/moved.bin").status, 0);
    EXPECT_EQ(read_file(guest_root() / "etc/moved.bin"), data);
    // One event per uploaded file, however many writes it took.
    EXPECT_THAT(events("put"), ElementsAre("/tmp/upload.bin"));
}

TEST_F(StandinGuestEmulator, ShutdownPowersOffAndEnabledSshStartsAtTheNextBoot) {
    std::string host_key;
    {
        // This guest has to be gone before the second boot uses the same image, hence the block.
        auto guest = boot({{"ssh_at_boot", true}});
        ASSERT_TRUE(guest->wait_for("login: "));
        SshClient ssh;
        ASSERT_EQ(ssh.connect(port_), "");
        host_key = ssh.host_key_hash();
        EXPECT_EQ(ssh.exec("sudo /bin/systemctl enable ssh").status, 0);
        EXPECT_EQ(ssh.exec("sudo sync").status, 0);
        // The guest still runs 200 ms after the sync, so its end below can be put down to the
        // shutdown command.
        EXPECT_FALSE(guest->wait_exit(200ms)) << "only shutdown powers off";
        EXPECT_EQ(ssh.exec("sudo shutdown -P 0").status, 0);
        // Power-off is an orderly end, so the emulator's status is 0.
        EXPECT_EQ(guest->wait_exit(1s), 0);
    }
    port_ = free_port();
    // SSH is switched off for this boot, so the connection below works only because `systemctl
    // enable` was remembered in the guest's folder.
    auto guest = boot({{"ssh_at_boot", false}});
    ASSERT_TRUE(guest->wait_for("login: "));
    SshClient ssh;
    ASSERT_EQ(ssh.connect(port_), "");
    // The host key is kept with the guest too; a new one at each boot would look like a different
    // guest to a client that recorded the first.
    EXPECT_EQ(ssh.host_key_hash(), host_key);
}

// Processes whose command line is exactly `argv`.
int count_processes(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& a : argv) {
        // The kernel ends every argument in cmdline with a NUL, the last one included, so
        // {"sleep", "7231"} becomes "sleep\0" "7231\0". The exact match leaves out a shell that
        // merely has the command in its -c text.
        wanted += a + '\0';
    }
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Process folders start with a digit, which skips the other entries of /proc.
        if (std::isdigit(entry.path().filename().string()[0]) &&
            read_file(entry.path() / "cmdline") == wanted) {
            ++count;
        }
    }
    return count;
}

TEST_F(StandinGuestEmulator, SigtermLeavesNoProcessBehind) {
    auto guest = boot();
    ASSERT_TRUE(guest->wait_for("login: "));
    SshClient ssh;
    ASSERT_EQ(ssh.connect(port_), "");
    // An odd duration, so that a sleep of some other program is not counted by chance.
    const std::vector<std::string> sleeper = {"sleep", "7231"};
    ssh_channel running = ssh.start("sleep 7231");
    // The command starts on its own time after the request, so it is looked for up to 200 times
    // with 10 ms between, about two seconds in all.
    for (int i = 0; i < 200 && count_processes(sleeper) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(count_processes(sleeper), 1);

    ::kill(guest->pid(), SIGTERM);
    EXPECT_TRUE(guest->wait_exit(2s));
    // The processes below the emulator may vanish a moment after it, so the count is taken a
    // little later.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count_processes(sleeper), 0);
    // start() handed this channel to the test. It is freed here, before the destructor of `ssh`
    // frees the session it belongs to.
    ssh_channel_free(running);
}

TEST_F(StandinGuestEmulator, AnsiblePlaybookListsLikeAnsibleAndPlacesTheDataPartition) {
    // A disk as Raspbian ships it: boot and root partitions.
    const std::uint64_t root_size = 40000000;
    // Sizes are in sectors of 512 bytes. The boot partition ends at 8192 + 16384 = 24576, where
    // the root partition begins; that one ends at 24576 + 40000 = 64576, leaving room for a third
    // on the 131072 sectors of the image.
    const auto table = testing::run_program(
        {"/bin/sh", "-c",
         "printf 'label: dos\\nstart=8192, size=16384, type=c\\nstart=24576, size=40000, "
         "type=83\\n' | sfdisk -q " +
             image_});
    ASSERT_EQ(table.status, 0) << table.err;
    // The commands below see this folder as /var/lib/ansible/local. It is filled before the boot,
    // as the image's own content would be.
    const auto bundle = guest_root() / "var/lib/ansible/local";
    fs::create_directories(bundle);
    fs::copy(kBundle, bundle, fs::copy_options::recursive);
    // The stand-in places the partition with the shipped bundle's script.
    fs::copy_file(fs::path(HOTSPOT_TEST_FIXTURES) / "../../data/corvelle/partition_boundaries",
                  bundle / "partition_boundaries");
    // The temporary stream is flushed and closed at the end of the statement, so the variables are
    // complete before the guest starts.
    std::ofstream(bundle / "extra_vars.json")
        << nlohmann::json{{"root_partition_size", root_size}, {"disk_size", 64 << 20}}.dump();

    auto guest = boot();
    ASSERT_TRUE(guest->wait_for("login: "));
    SshClient ssh;
    ASSERT_EQ(ssh.connect(port_), "");

    // Shared by the listing and the run, so that both select the same tasks.
    const std::string options =
        "--inventory hosts --tags resize --extra-vars=\"@/var/lib/ansible/local/extra_vars.json\" "
        "main.yml";
    const auto listed =
        ssh.exec("cd /var/lib/ansible/local && /usr/bin/ansible-playbook --list-tasks " + options);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto real = testing::run_program(
        {"/bin/sh", "-c",
         "cd " + bundle.string() +
             " && ansible-playbook --list-tasks --inventory hosts --tags resize "
             "--extra-vars=@extra_vars.json main.yml"});
    ASSERT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(listed.out, real.out);
    EXPECT_THAT(listed.out, HasSubstr("      resize : Grow the data partition\tTAGS: [resize]"));

    const auto run = ssh.exec(
        "sudo sh -c 'cd /var/lib/ansible/local && /usr/bin/ansible-playbook -vvv " + options + "'");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("TASK [resize : Grow the data partition] ***"));
    EXPECT_THAT(run.out, HasSubstr("TASK [resize : Record the disk size] ***"));
    // A task outside the chosen tag must not run; this one stands for those that --tags leaves
    // out.
    EXPECT_THAT(run.out, Not(HasSubstr("Set the hostname")));

    const auto dump = testing::run_program({"/usr/sbin/sfdisk", "--json", image_});
    ASSERT_EQ(dump.status, 0);
    const auto partitions = nlohmann::json::parse(dump.out)["partitiontable"]["partitions"];
    // Two partitions were there before, so a third shows that the run added one. The assertion
    // also guards the indexes below.
    ASSERT_EQ(partitions.size(), 3u);
    EXPECT_EQ(partitions[2]["node"], image_ + "3");
    // The expected place comes from the product's own calculation with the same two sizes that
    // were given to the playbook.
    const PartitionRange data = get_start_offset(root_size, 64 << 20);
    // sfdisk counts in sectors and the product in bytes. The start must agree exactly; the size is
    // compared in whole sectors, so a remainder below 512 bytes is dropped.
    EXPECT_EQ(partitions[2]["start"].get<std::uint64_t>() * 512, data.offset);
    EXPECT_EQ(partitions[2]["size"].get<std::uint64_t>(), data.size / 512);
    EXPECT_EQ(partitions[1]["start"], 24576) << "the root partition stays";
}

}  // namespace
}  // namespace hotspot
