/*
 * Builds a host folder that passes for the guest's root file system, wraps commands so that
 * bubblewrap runs them inside it, and replays the parts of a first boot that the SD image asks
 * for. Preparation comes first, as it makes the folders and the list of overlays that wrapping
 * turns into mounts. The first boot then reads the image and leaves marker files, which the login
 * and SSH checks look up. Because that state and the requests are files under the root, the
 * emulator, its forked children and the sandboxed commands can share them.
 */
#include "sandbox.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace standin {

namespace {

// Tools written into the guest's /usr/local/bin. The service manager also
// answers as shutdown, poweroff, reboot and halt, as the real one does.
// The disk tools see the image file bound at /dev/mmcblk0 and a root file
// system that is a host folder.
const std::vector<std::string> tools = {
    "sudo",     "systemctl", "timedatectl", "apt-get",   "ansible-playbook",
    "blockdev", "partx",     "e2fsck",      "resize2fs", "visudo"};
const std::vector<std::string> power_commands = {"shutdown", "poweroff", "reboot", "halt"};

// A file that exists is kept, so changes made in the guest last into the next run on the same
// root.
void write_if_missing(const fs::path& file, const std::string& text) {
    if (!fs::exists(file)) {
        std::ofstream(file) << text;
    }
}

void symlink_if_missing(const fs::path& target, const fs::path& link) {
    // Both tests are needed: exists follows the link and is false for a dangling one, and creating
    // a link over that would throw.
    if (!fs::is_symlink(link) && !fs::exists(link)) {
        fs::create_symlink(target, link);
    }
}

}  // namespace

Sandbox::Sandbox(fs::path root, fs::path image, fs::path tools_dir)
    : root_(std::move(root)), image_(std::move(image)), tools_dir_(std::move(tools_dir)) {}

fs::path Sandbox::host_path(const std::string& guest_path) const {
    // Joining an absolute path would discard root_ and point at the host's own file. With the
    // leading slash dropped, root /srv/g and "/etc/hosts" give /srv/g/etc/hosts.
    return root_ / fs::path(guest_path).relative_path();
}

void Sandbox::prepare() {
    for (const char* dir :
         {"usr/local/bin", "usr/local/sbin", "usr/local/lib/standin", "etc/standin",
          "etc/alternatives", "etc/ssh", "home/pi", "root", "tmp", "var/tmp", "run/standin", "proc",
          "dev", "etc/apt/sources.list.d", "var/lib/apt/lists", "etc/sudoers.d"}) {
        fs::create_directories(root_ / dir);
    }
    fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
    // The host's /usr is mounted inside the sandbox, so these relative links make /bin/sh resolve
    // to /usr/bin/sh there.
    symlink_if_missing("usr/bin", root_ / "bin");
    symlink_if_missing("usr/sbin", root_ / "sbin");
    symlink_if_missing("usr/lib", root_ / "lib");
    if (fs::exists("/usr/lib64")) {
        symlink_if_missing("usr/lib64", root_ / "lib64");
    }
    write_if_missing(root_ / "etc/passwd",
                     "root:x:0:0:root:/root:/bin/bash\n"
                     "pi:x:1000:1000:,,,:/home/pi:/bin/bash\n");
    write_if_missing(root_ / "etc/group", "root:x:0:\nsudo:x:27:pi\npi:x:1000:\n");
    write_if_missing(root_ / "etc/hostname", "raspberrypi\n");
    // The release and package sources of a current plain image: deb822
    // files, the one-line list left empty.
    write_if_missing(root_ / "etc/os-release",
                     "PRETTY_NAME=\"Raspbian GNU/Linux 13 (trixie)\"\nNAME=\"Raspbian "
                     "GNU/Linux\"\nVERSION_ID=\"13\"\nVERSION_CODENAME=trixie\nID=raspbian\n"
                     "ID_LIKE=debian\n");
    write_if_missing(root_ / "etc/apt/sources.list", "");
    write_if_missing(root_ / "etc/apt/sources.list.d/raspbian.sources",
                     "Types: deb\nURIs: http://raspbian.raspberrypi.com/raspbian/\nSuites: "
                     "trixie\nComponents: main contrib non-free rpi\nArchitectures: armhf\n"
                     "Signed-By: /usr/share/keyrings/raspbian-archive-keyring.gpg\n");
    write_if_missing(root_ / "etc/apt/sources.list.d/raspi.sources",
                     "Types: deb\nURIs: http://archive.raspberrypi.com/debian/\nSuites: "
                     "trixie\nComponents: main\n"
                     "Signed-By: /usr/share/keyrings/raspberrypi-archive-keyring.gpg\n");
    write_if_missing(root_ / "etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\traspberrypi\n");

    const auto bin = root_ / "usr/local/bin";
    for (const auto& tool : tools) {
        // Overwritten each time, unlike the files above, so an old root still gets the current
        // tools.
        fs::copy_file(tools_dir_ / tool, bin / tool, fs::copy_options::overwrite_existing);
        fs::permissions(bin / tool, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    }
    for (const auto& command : power_commands) {
        symlink_if_missing("../bin/systemctl", root_ / "usr/local/sbin" / command);
    }
    // The stand-in ansible-playbook lists tasks with the real one, which it
    // hides at its usual path.
    if (fs::exists("/usr/bin/ansible-playbook")) {
        fs::copy_file("/usr/bin/ansible-playbook",
                      root_ / "usr/local/lib/standin/ansible-playbook.real",
                      fs::copy_options::overwrite_existing);
    }

    // Programs called by absolute path (/bin/systemctl, /usr/bin/ansible-
    // playbook) must reach the stand-ins too: hide the host's copies.
    overlays_.clear();
    // Host files already covered. Several names can lead to one file, as when halt and reboot both
    // link to systemctl, and one mount per file is enough.
    std::set<std::string> hidden;
    auto names = tools;
    names.insert(names.end(), power_commands.begin(), power_commands.end());
    for (const auto& name : names) {
        for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
            const fs::path host = std::string(dir) + name;
            std::error_code ec;
            // The mount has to cover the file itself, not a link to it. If /usr/sbin/halt links to
            // /usr/bin/systemctl, the latter is what gets hidden. A name the host lacks sets ec
            // and is skipped.
            const auto real = fs::canonical(host, ec);
            if (ec || !real.string().starts_with("/usr/") || !fs::is_regular_file(real) ||
                !hidden.insert(real.string()).second) {
                continue;
            }
            const auto base = real.filename().string();
            const bool is_tool = std::find(tools.begin(), tools.end(), base) != tools.end();
            overlays_.emplace_back((bin / (is_tool ? base : std::string("systemctl"))).string(),
                                   real.string());
        }
    }

    write_partition_starts();

    // A request left by an earlier run would otherwise be obeyed at once; an old "poweroff" would
    // end the new guest right after boot.
    for (const auto& entry : fs::directory_iterator(root_ / "run/standin")) {
        fs::remove_all(entry.path());
    }
}

// What the kernel shows of the card's partitions under /sys: each
// partition's first sector, read from the image's partition table, and its
// device number.
void Sandbox::write_partition_starts() const {
    const auto block = root_ / "sys/block/mmcblk0";
    std::error_code ignored;
    // Removed first, so partitions of an earlier image don't linger. If the image can't be read or
    // lacks the boot signature, no partitions are shown.
    fs::remove_all(block, ignored);
    std::ifstream in(image_, std::ios::binary);
    std::array<unsigned char, 512> mbr{};
    if (!in.read(reinterpret_cast<char*>(mbr.data()), mbr.size()) || mbr[510] != 0x55 ||
        mbr[511] != 0xaa) {
        return;
    }
    for (std::size_t n = 1; n <= 4; ++n) {
        // The table starts at byte 446 with 16 bytes per entry: the type at offset 4, the first
        // sector at offset 8, lowest byte first. The bytes 00 20 08 00 make sector 532480.
        const unsigned char* entry = mbr.data() + 446 + 16 * (n - 1);
        // The top byte is widened to unsigned before its shift, as a value of 0x80 or more would
        // reach the sign bit of an int.
        const std::uint32_t start = entry[8] | (entry[9] << 8) | (entry[10] << 16) |
                                    (static_cast<std::uint32_t>(entry[11]) << 24);
        // An unused slot is skipped without renumbering, so the third entry stays mmcblk0p3 even
        // when the second is empty.
        if (entry[4] == 0 || start == 0) {
            continue;
        }
        const auto part = block / ("mmcblk0p" + std::to_string(n));
        fs::create_directories(part);
        std::ofstream(part / "start") << start << "\n";
        // The card's block major; the kernel numbers its partitions 1 to 7.
        std::ofstream(part / "dev") << "179:" << n << "\n";
    }
}

std::vector<std::string> Sandbox::wrap(const std::vector<std::string>& argv) const {
    const auto root = root_.string();
    // Mounts apply in order, and later ones cover earlier ones. The guest's root comes first, the
    // host's /usr goes over it read-only, and the guest's own /usr/local goes over that and stays
    // writable.
    std::vector<std::string> line = {"/usr/bin/bwrap",    "--bind",    root,   "/",
                                     "--ro-bind",         "/usr",      "/usr", "--bind",
                                     root + "/usr/local", "/usr/local"};
    // These must follow the /usr mount, which would otherwise cover them.
    for (const auto& [tool, hidden] : overlays_) {
        line.insert(line.end(), {"--ro-bind", tool, hidden});
    }
    // The environment is cleared before the variables are set, so nothing of the host's leaks in.
    // The closing "--" ends the options, so a command that starts with a dash isn't taken for one.
    line.insert(line.end(), {"--ro-bind",
                             "/etc/alternatives",
                             "/etc/alternatives",
                             "--proc",
                             "/proc",
                             "--dev",
                             "/dev",
                             "--bind",
                             image_.string(),
                             "/dev/mmcblk0",
                             "--chdir",
                             "/home/pi",
                             "--clearenv",
                             "--setenv",
                             "HOME",
                             "/home/pi",
                             "--setenv",
                             "USER",
                             "pi",
                             "--setenv",
                             "PATH",
                             "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                             "--setenv",
                             "LANG",
                             "C.UTF-8",
                             "--unshare-pid",
                             "--unshare-uts",
                             "--hostname",
                             "raspberrypi",
                             "--die-with-parent",
                             "--"});
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

bool Sandbox::take_request(const std::string& name) const {
    std::error_code ec;
    // Removing the file both tests for the request and uses it up, so one file is acted on once. A
    // missing file or an error counts as no request.
    return fs::remove(root_ / "run/standin" / name, ec);
}

namespace {

// The standard output of `argv`, or nothing when it fails.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = spawn(argv, null, out[1], null);
    ::close(out[1]);
    ::close(null);
    std::string text;
    char buffer[4096];
    // Read to the end before waiting: a child with more output than the pipe holds would block on
    // its write, and a parent already waiting for it would never return.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal counts as failure too, and the text read so far is thrown away.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return text;
}

}  // namespace

// As the first boot renames the uid-1000 account: its login, group and home.
void Sandbox::rename_first_user(const std::string& name) const {
    const std::string home = "/home/" + name;
    // Both files are written anew, so the account "pi" is replaced, not joined. The folder
    // /home/pi stays, and wrapped commands still start there.
    std::ofstream(root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                        << name << ":x:1000:1000:,,,:" << home << ":/bin/bash\n";
    std::ofstream(root_ / "etc/group") << "root:x:0:\nsudo:x:27:" << name << "\n"
                                       << name << ":x:1000:\n";
    fs::create_directories(root_ / fs::path(home).relative_path());
}

void Sandbox::first_boot() const {
    std::ifstream in(image_, std::ios::binary);
    std::array<unsigned char, 512> mbr{};
    if (!in.read(reinterpret_cast<char*>(mbr.data()), mbr.size()) || mbr[510] != 0x55 ||
        mbr[511] != 0xaa) {
        return;
    }
    const unsigned char* entry = mbr.data() + 446;
    const std::uint64_t start = entry[8] | (entry[9] << 8) | (entry[10] << 16) |
                                (static_cast<std::uint64_t>(entry[11]) << 24);
    // The mtools programs take a partition's byte offset after "@@". A first sector of 8192 gives
    // 4194304, and the 64-bit start keeps the product from overflowing.
    const std::string fat = image_.string() + "@@" + std::to_string(start * 512);
    const auto remove = [&](const char* name) {
        return output_of({"/usr/bin/mdel", "-i", fat, std::string("::") + name}).has_value();
    };
    // Fails, and so skips the block, when the image has no such file.
    if (const auto userconf = output_of({"/usr/bin/mtype", "-i", fat, "::userconf.txt"})) {
        const std::string line = userconf->substr(0, userconf->find('\n'));
        // A line without a colon sets up no account, but the file is deleted all the same.
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::ofstream(root_ / "etc/standin/login") << line << "\n";
            rename_first_user(line.substr(0, colon));
        }
        remove("userconf.txt");
    }
    // Deleting doubles as the test, since mdel succeeds only if the file was there. The marker
    // stays in the root, so SSH remains enabled on later runs although the image no longer asks
    // for it.
    if (remove("ssh")) {
        std::ofstream(root_ / "etc/standin/ssh-enabled").close();
    }
}

bool Sandbox::accepts(const std::string& user, const std::string& password,
                      const std::string& pi_password) const {
    std::ifstream in(root_ / "etc/standin/login");
    std::string line;
    // Without a login file, the account is "pi" with the configured password. With one, its name
    // and hash replace both.
    if (!std::getline(in, line)) {
        return user == "pi" && password == pi_password;
    }
    const auto colon = line.find(':');
    const std::string hash = line.substr(colon + 1);
    crypt_data data{};
    // A stored hash begins with its method and salt, so hashing the offered password with it as
    // the setting reproduces it only when the passwords match. The result can be null, which has
    // to be ruled out before the comparison.
    const char* made = ::crypt_r(password.c_str(), hash.c_str(), &data);
    return user == line.substr(0, colon) && made != nullptr && hash == made;
}

bool Sandbox::ssh_enabled() const {
    return fs::exists(root_ / "etc/standin/ssh-enabled");
}

// Returns the child's id, and the caller has to wait for it. The caller also keeps its own
// descriptors open, since the child works on copies. A program that can't be run shows up as exit
// status 127, not as an exception.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // Read before the fork. If the parent dies before the child has asked for its death signal,
    // that signal never comes; a changed parent id reveals this, and the child leaves.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Blocked and ignored signals stay so across exec, and the emulator ignores SIGPIPE.
        // Without this reset, the program would start out ignoring it as well.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP}) {
            ::signal(sig, SIG_DFL);
        }
        // Move the streams above 2 first so that dup2 never clobbers one.
        const int fds[3] = {::fcntl(in, F_DUPFD_CLOEXEC, 3), ::fcntl(out, F_DUPFD_CLOEXEC, 3),
                            ::fcntl(err, F_DUPFD_CLOEXEC, 3)};
        // The copies that dup2 makes lack the close-on-exec flag, so streams 0 to 2 last into the
        // new program. Everything from 3 up is then closed, the emulator's sockets and pipes
        // included.
        for (int i = 0; i < 3; ++i) {
            ::dup2(fds[i], i);
        }
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace standin
