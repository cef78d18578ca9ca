// The console installer's own CPU time over whole builds: the executable run
// as a user runs it (`cli --root`), with a loopback content server, the
// stand-in emulator for the three boots and every fixed pause cut to nothing
// (QUARN_HOTSPOT_PAUSE_MS=0). The process is spawned directly so that its
// accounting can be read from /proc while it is a zombie: utime and stime
// there are the process alone (all its threads), cutime and cstime the
// children it reaped (aria2c, qemu-img, the emulator, mount tools). Their sum
// is what /usr/bin/time -v reports for the same run.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/build_fixtures.hpp"
#include "support/http_server.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t kMiB = 1048576;
// The two image sizes are used twice in main: to make the master image and to describe it in
// contents.json. Keeping them here keeps the image and its description in agreement.
constexpr std::uint64_t kRootSize = 16 * kMiB;
constexpr std::uint64_t kMasterSize = 1024 * kMiB;

// Times in seconds. status is the exit code, or 128 plus the signal number for a killed process;
// it stays -1 until measure() has reaped the child.
struct Usage {
    double own_user = 0;
    double own_sys = 0;
    double children_user = 0;
    double children_sys = 0;
    double wall = 0;
    int status = -1;
};

// Reads until the end of the stream and not by file size, since files in /proc report a size of 0.
// A file that cannot be opened gives an empty string, which the callers then reject when they
// parse or search it.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& file, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the content is on its way to
    // the file before anything else reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// Runs the command with stdout and stderr into `log`; reads the ended
// process's accounting before reaping it.
Usage measure(const std::vector<std::string>& args, const fs::path& log) {
    // Taken before the fork, so the wall time includes starting the process.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // O_CLOEXEC applies to this descriptor alone: the copies dup2 makes as 1 and 2 do not
        // carry the flag, so they are what the program keeps after execv.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) {
            // The pointers borrow the strings in args, which live until execv replaces the
            // process. execv takes char* but does not write through it, hence the cast.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // execv finds the end of the arguments by this null. It does not search PATH, so args[0]
        // has to be a path. If it returns, the child leaves with 127 through _exit, which does not
        // flush the stdio buffers inherited from the parent a second time.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child a zombie, so its /proc entry is still there
    // to read. A signal may interrupt the wait, which is then repeated.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitid failed");
        }
    }
    Usage usage;
    usage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Fields after the command name: state is field 3; utime..cstime are 14..17.
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting starts two characters after the last one, at the state. values[0] is thus field 3
    // and field n is values[n - 3]: utime, field 14, is values[11].
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;) {
        values.push_back(value);
    }
    // The kernel counts these times in clock ticks. At 100 ticks a second, 1234 ticks are 12.34 s
    // and the resolution is 10 ms.
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    usage.own_user = std::stod(values.at(11)) / tick;
    usage.own_sys = std::stod(values.at(12)) / tick;
    usage.children_user = std::stod(values.at(13)) / tick;
    usage.children_sys = std::stod(values.at(14)) / tick;
    // Only now is the zombie reaped: its /proc entry goes with it, so this has to follow the read
    // above.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The shell's convention: a process killed by signal 9 gives 137, so any abnormal end is also
    // nonzero.
    usage.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return usage;
}

// The fixed seed gives the same bytes in every run, so runs of one ZIM_MIB serve the same package.
std::string random_bytes(std::uint64_t size) {
    std::mt19937_64 random(11);
    std::string bytes(size, '\0');
    // Fills whole 8-byte words only. For a size of 20 it writes at 0 and 8 and leaves the last 4
    // bytes zero; main passes multiples of 1 MiB, which leave no rest.
    for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
        const auto word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: %s QUARN_HOTSPOT STANDIN_QEMU REPO_DATA_DIR CONTENTS_JSON WORK_DIR "
                     "ROUNDS ZIM_MIB\n",
                     argv[0]);
        return 2;
    }
    // Absolute paths matter twice: execv gets the program's path as it stands, and a relative
    // symlink target would be resolved from the link's folder, not from the current one.
    const fs::path program = fs::absolute(argv[1]);
    const fs::path standin = fs::absolute(argv[2]);
    const fs::path repo_data = fs::absolute(argv[3]);
    const fs::path contents_fixture = fs::absolute(argv[4]);
    const fs::path work = fs::absolute(argv[5]);
    const int rounds = std::stoi(argv[6]);
    const std::uint64_t zim_size = std::stoull(argv[7]) * kMiB;
    try {
        // The content server: a master image, an app, a ZIM package and a
        // catalog offering it.
        const fs::path served = work / "served";
        fs::create_directories(served);
        hotspot::testing::make_master_image(served / "master.img", kMasterSize, kRootSize);
        hotspot::testing::zip_image(served / "master.img", "master.img", served / "master.img.zip");
        write_file(served / "mathews.apk", "mathews apk");
        write_file(served / "wiki.zim", random_bytes(zim_size));
        // Started before the catalog is written, because the catalog and contents.json need its
        // URLs. It lives to the end of the try block, through all rounds.
        hotspot::testing::HttpServer server(served);
        const fs::path zim = served / "wiki.zim";
        write_file(
            served / "catalog.yml",
            fmt::format("all:\n  wikipedia_test:\n    name: Wikipedia\n"
                        "    description: Test encyclopedia\n    version: '2024-05'\n"
                        "    language: eng\n    id: wikipedia_test.quarn_2024-05\n"
                        "    langid: wikipedia_test\n    url: {}\n    sha256sum: {}\n"
                        "    size: {}\n    type: zim\n",
                        server.url("/wiki.zim"), hotspot::get_checksum(zim), fs::file_size(zim)));

        // The program's data folder: the stand-in as its emulator.
        const fs::path data = work / "data";
        fs::create_directories(data / "vexpress-boot");
        write_file(data / "vexpress-boot/zImage", "kernel");
        write_file(data / "vexpress-boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        // Creating a link throws if the name is already taken, so WORK_DIR must not hold the data
        // folder's links from an earlier run.
        fs::create_directory_symlink(repo_data / "corvelle", data / "corvelle");
        fs::create_symlink("/usr/bin/aria2c", data / "aria2c");
        fs::create_symlink("/usr/bin/qemu-img", data / "qemu-img");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
        fs::create_symlink(standin, data / "qemu-system-arm");
        // Starts from the fixture and replaces just the two entries served here; its other entries
        // stay as they are.
        auto contents = json::parse(read_file(contents_fixture));
        const fs::path master = served / "master.img.zip";
        // The checksum and archive_size describe the zip that is downloaded, expanded_size the
        // image inside it.
        contents["hotspot_master_image"] = {{"url", server.url("/master.img.zip")},
                                            {"name", "master.img.zip"},
                                            {"checksum", hotspot::get_checksum(master)},
                                            {"archive_size", fs::file_size(master)},
                                            {"expanded_size", kMasterSize},
                                            {"root_partition_size", kRootSize}};
        // The file is served unpacked, so both sizes are the 11 bytes of "mathews apk".
        contents["mathews_apk"] = {{"url", server.url("/mathews.apk")},
                                   {"name", "mathews.apk"},
                                   {"checksum", hotspot::get_checksum(served / "mathews.apk")},
                                   {"archive_size", 11},
                                   {"expanded_size", 11}};
        write_file(data / "contents.json", contents.dump(4));
        write_file(work / "settings.json",
                   json{{"catalog_url", server.url("/catalog.yml")}}.dump());
        write_file(work / "logo.png", "logo");
        write_file(work / "style.css", "body {}");
        ::setenv("QUARN_HOTSPOT_DATA_DIR", data.c_str(), 1);
        ::setenv("QUARN_HOTSPOT_SETTINGS", (work / "settings.json").c_str(), 1);
        ::setenv("QUARN_HOTSPOT_PAUSE_MS", "0", 1);

        std::printf("round  wall_s  own_user_s  own_sys_s  own_cpu_s  children_cpu_s  own_share\n");
        for (int round = 1; round <= rounds; ++round) {
            // A fresh build folder (so every download is made) and guest.
            const fs::path build = work / fmt::format("build-{}", round);
            const fs::path guest = work / fmt::format("guest-{}", round);
            fs::create_directories(build);
            fs::create_directories(guest / "var/lib/ansible");
            fs::create_directories(guest / "var/www/home");
            write_file(work / "guest.json", json{{"root", guest.string()}}.dump());
            ::setenv("QUARN_STANDIN_GUEST", (work / "guest.json").c_str(), 1);
            const fs::path log = work / fmt::format("build-{}.log", round);
            const Usage u = measure({program.string(),
                                     "cli",
                                     "--root",
                                     "--name",
                                     "Bench Hotspot",
                                     "--language",
                                     "fr",
                                     "--timezone",
                                     "Europe/Paris",
                                     "--wifi-pwd",
                                     "bench-wifi-4711",
                                     "--admin-account",
                                     "admin",
                                     "bench-admin-0815",
                                     "--mathews",
                                     "yes",
                                     "--zim-install",
                                     "wikipedia_test",
                                     "--logo",
                                     (work / "logo.png").string(),
                                     "--css",
                                     (work / "style.css").string(),
                                     "--size",
                                     "2GiB",
                                     "--ram",
                                     "256m",
                                     "--build-dir",
                                     build.string(),
                                     "--filename",
                                     "B"},
                                    log);
            // Figures of a failed build would mislead, so the exit status, the image and the
            // success message must all be there. Throwing ends the whole run and leaves the build
            // folder and log in place for a look.
            if (u.status != 0 || !fs::exists(build / "B.img") ||
                read_file(log).find("Image creation successful.") == std::string::npos) {
                throw std::runtime_error(
                    fmt::format("round {}: the build failed (status {}), see {}", round, u.status,
                                log.string()));
            }
            // The share is of wall time: 1.5 s of own CPU time in a 60 s build prints 2.50%.
            // Threads running in parallel could bring it above 100%.
            const double own = u.own_user + u.own_sys;
            std::printf("%5d  %6.2f  %10.2f  %9.2f  %9.2f  %14.2f  %8.2f%%\n", round, u.wall,
                        u.own_user, u.own_sys, own, u.children_user + u.children_sys,
                        100 * own / u.wall);
            // Shows each row as its round ends, even when stdout is a pipe or a file and so fully
            // buffered.
            std::fflush(stdout);
            // Removed outside the measured time, so that images do not pile up over the rounds.
            // The logs stay.
            fs::remove_all(build);
            fs::remove_all(guest);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "build_cpu_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
