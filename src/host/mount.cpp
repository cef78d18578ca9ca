#include "host/mount.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/files.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"
#include "util/settings.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// data_partition_access() picks the host's way (mount_linux.cpp,
// mount_macos.cpp, mount_windows.cpp) once; what every way needs is here.
namespace hotspot {
namespace fs = std::filesystem;

namespace {

HostTools& tools_value() {
    // Filled on first use, because the defaults read the environment and the settings; later
    // changes to either are not picked up.
    static HostTools tools = default_host_tools();
    return tools;
}

}  // namespace

namespace mount_ways {

const std::string& label() {
    return settings().data_partition_label;
}

void require_image(const fs::path& image) {
    // A folder or a device is refused here too, not only a missing path.
    if (!fs::is_regular_file(image)) {
        throw std::runtime_error("Image file not found: " + image.string());
    }
}

std::string restoration_key(const std::string& device) {
    // The entry is filed under the device name alone, so whoever looks it up again must pass the
    // same device string.
    return "data partition device " + device;
}

// An interrupt may end the program while the device is attached or mounted:
// the way's `undo` then unmounts lazily (a copy may still hold files open) and
// releases the device, and the mount folder goes.
void undo_on_interrupt(const std::string& device, const std::optional<std::string>& folder,
                       std::function<void()> undo) {
    // The lambda holds its own copies of the folder and of `undo`, since it may run long after
    // this call has returned.
    restorations::add(restoration_key(device), [folder, undo = std::move(undo)] {
        undo();
        if (folder) {
            // Comes after undo(), because a folder that still has something mounted on it cannot
            // be removed. Errors are dropped: the program may be ending.
            std::error_code ignored;
            fs::remove(*folder, ignored);
        }
    });
}

std::string first_line(const CallResult& result) {
    return result.lines.empty() ? std::string() : result.lines.front();
}

void remove_mount_folder(const std::string& folder, bool ignore_refusal) {
    std::error_code error;
    // Deletes a folder only when it is empty, so files in it are never lost here; a folder with
    // contents leads to the throw below. One that is already gone counts as removed.
    fs::remove(folder, error);
    if (!error || error == std::errc::no_such_file_or_directory) {
        return;
    }
    const bool refused =
        error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    // Only a lack of permission can be excused, and only when the caller asked for that; other
    // errors still throw.
    if (!(refused && ignore_refusal)) {
        throw fs::filesystem_error("Cannot remove the mount folder", folder, error);
    }
}

MountedPartition mount_on_new_folder(
    const std::string& device, const std::string& mount_program, const std::string& source,
    Logger* logger, const std::function<void(const std::string&)>& guard,
    const std::function<void(const std::optional<std::string>&)>& unmount,
    const std::vector<std::string>& options) {
    // Stays empty until the folder has been made. The undo lambda reads it by reference, so
    // `unmount` learns whether there is a folder to deal with.
    std::optional<std::string> folder;
    return undo_on_failure<MountedPartition>(
        logger,
        [&] {
            folder = get_temp_folder(fs::temp_directory_path()).string();
            // Called before the mount program runs, so whatever the caller sets up for this folder
            // is in place by the time something is mounted on it.
            guard(*folder);
            Command command{mount_program, "-t", "exfat"};
            // The options go between the type and the two operands: `mount -t exfat <options>
            // <source> <folder>`.
            command.insert(command.end(), options.begin(), options.end());
            command.insert(command.end(), {source, *folder});
            subprocess_pretty_check_call(command, logger);
            return MountedPartition{*folder, device};
        },
        [&] { unmount(folder); });
}

// Runs the cleanups in order even when the work or an earlier cleanup threw, and rethrows the
// first failure at the end. If the work throws A and a cleanup then throws B, B is logged and A is
// rethrown; if the work succeeds, B is rethrown. Cleanups should throw only types derived from
// std::exception, as others leave the loop at once.
void run_then_always(Logger* logger, const std::function<void()>& work,
                     const std::vector<std::function<void()>>& cleanups) {
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    for (const auto& cleanup : cleanups) {
        try {
            cleanup();
        } catch (const std::exception& e) {
            if (failure) {
                log_err(logger, e.what());
            } else {
                failure = std::current_exception();
            }
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace mount_ways

using namespace mount_ways;

namespace {

constexpr std::uint64_t sector_size = 512;
// Counted in sectors: 128 of 512 bytes make 64 KiB.
constexpr std::uint64_t sector_alignment = 128;
// In bytes: 4 MiB held back at the end of the disk. The rounding in get_start_offset() shifts the
// partition into it by 64 KiB at most.
constexpr std::uint64_t end_margin = 4194304;

// The file the mount test writes, inside a folder or a Windows drive root.
std::string check_file(const std::string& mount_point) {
    // A drive root already ends in a separator: "E:\" gives "E:\.check-part", while "/tmp/m" gives
    // "/tmp/m/.check-part".
    const bool has_separator =
        !mount_point.empty() && (mount_point.back() == '/' || mount_point.back() == '\\');
    return mount_point + (has_separator ? "" : "/") + ".check-part";
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write " + path);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file gives an empty string, which to_number() then refuses.
    return text.str();
}

// The text as a whole number, with surrounding blanks allowed.
int to_number(const std::string& text) {
    // from_chars() does not skip blanks, so they are trimmed first. " 42\n" gives 42; "42x" stops
    // before the end and throws, as do blank text and a number too large for int.
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    int number = 0;
    if (first != std::string::npos) {
        const char* end = text.data() + last + 1;
        const auto [stop, error] = std::from_chars(text.data() + first, end, number);
        if (error == std::errc() && stop == end) {
            return number;
        }
    }
    throw std::runtime_error(fmt::format("`{}` is not a whole number", text));
}

// Writes a random number on the mounted partition, remounts it and reads it
// back. `mounted` always holds what is still mounted.
bool write_and_read_back(DataPartitionAccess& access, const fs::path& image, Logger* logger,
                         const std::optional<PartitionRange>& range,
                         std::optional<MountedPartition>& mounted) {
    std::random_device seed;
    const int number = std::uniform_int_distribution<int>(0, 1000)(seed);
    const std::string written_path = check_file(mounted->mount_point);
    log_std(logger, fmt::format(". writing `{}` inside {}", number, written_path));
    write_text(written_path, std::to_string(number));

    log_std(logger, fmt::format(". unmounting {}", mounted->mount_point));
    access.unmount(mounted->mount_point, mounted->device, logger);
    mounted.reset();

    log_std(logger, fmt::format(". remounting {}", image.string()));
    mounted = access.mount(image, logger, range);
    log_std(logger, fmt::format(". remounted {} on {}", mounted->device, mounted->mount_point));

    const std::string text = read_text(check_file(mounted->mount_point));
    log_std(logger, fmt::format(". read `{}` from file (was `{}`)", text, number));
    return to_number(text) == number;
}

bool native_can_read_write(const fs::path& path) {
#ifdef _WIN32
    // Mode 06 asks for reading (4) and writing (2) together.
    return ::_waccess(path.c_str(), 06) == 0;
#else
    // access() judges by the real user id, not the effective one.
    return ::access(path.c_str(), R_OK | W_OK) == 0;
#endif
}

// Runs `cmd` elevated; a refused elevation is told apart from a failed command.
void run_elevated(const Command& cmd, Logger* logger) {
    const auto result = subprocess_pretty_call(cmd, logger, false, true);
    // Success may show in either field, so a nonzero status alone is not yet a failure.
    if (result.shell_result || result.status == 0) {
        return;
    }
    // An empty result means that the command did run and failed by itself; the message then gives
    // its status.
    if (const auto why = describe_refused_elevation(result.status, result.lines)) {
        throw CheckCallException(
            fmt::format("{} could not run as administrator: {}", list_form(cmd), *why));
    }
    throw CheckCallException(
        fmt::format("Process {} failed with status {}", list_form(cmd), result.status));
}

}  // namespace

HostTools default_host_tools() {
    HostTools tools;
    tools.udisksctl = "/usr/bin/udisksctl";
    tools.mkfs_exfat = "/sbin/mkfs.exfat";
    tools.mkfs_fat = "/sbin/mkfs.fat";
    tools.linux_mount = "/bin/mount";
    tools.linux_umount = "/bin/umount";
    tools.losetup = "/sbin/losetup";
    tools.chmod = "chmod";
    tools.mcopy = "/usr/bin/mcopy";
    tools.mdir = "/usr/bin/mdir";
    tools.hdiutil = "/usr/bin/hdiutil";
    tools.diskutil = "/usr/sbin/diskutil";
    tools.macos_mount = "/sbin/mount";
    tools.macos_umount = "/sbin/umount";
    const char* system_root = std::getenv("SystemRoot");
    const std::string windows =
        system_root != nullptr && *system_root != '\0' ? system_root : "C:\\Windows";
    tools.imdisk = windows + "\\System32\\imdisk.exe";
    tools.explorer = windows + "\\explorer.exe";
    tools.imdisk_installer = settings().data_dir / "imdiskinst";
    tools.rundll32 = "rundll32.exe";
    tools.wmic = "wmic";
    tools.net = "net";
    return tools;
}

const HostTools& host_tools() {
    return tools_value();
}

HostTools set_host_tools(HostTools tools) {
    std::swap(tools_value(), tools);
    return tools;
}

PartitionRange get_start_offset(std::uint64_t root_partition_size, std::uint64_t disk_size) {
    // The sizes are unsigned: without this check the subtraction below would wrap to a huge size
    // on a small disk. Passing it leaves the partition at least one byte.
    if (disk_size <= root_partition_size + end_margin) {
        throw std::invalid_argument(
            fmt::format("A disk of {} bytes has no room for a data partition after {} bytes",
                        disk_size, root_partition_size));
    }
    // Rounds the root partition's end up to a multiple of 128 sectors; the start is one sector
    // further. A root of 1,000,000,000 bytes is 1,953,125 sectors, rounded to 1,953,152, so the
    // start is 1,953,153 * 512 = 1,000,014,336. On a disk of 2,000,000,000 bytes the size is
    // 995,805,696.
    const std::uint64_t root_end = (root_partition_size / sector_size + sector_alignment - 1) /
                                   sector_alignment * sector_alignment;
    return {(root_end + 1) * sector_size, disk_size - root_partition_size - end_margin};
}

PartitionRange data_partition_range(const fs::path& image, std::uint64_t root_partition_size) {
    return get_start_offset(root_partition_size, fs::file_size(image));
}

std::unique_ptr<DataPartitionAccess> data_partition_access(
    Platform host, LinuxMountWay way, std::chrono::milliseconds unmount_pause) {
    switch (host) {
        case Platform::on_linux:
            return way == LinuxMountWay::root ? root_access(unmount_pause)
                                              : udisks_access(unmount_pause);
        case Platform::on_darwin:
            return macos_access();
        case Platform::on_win32:
            return windows_access();
    }
    throw std::logic_error("No data partition access for the " + std::string(platform_name(host)) +
                           " host");
}

std::unique_ptr<DataPartitionAccess> data_partition_access(
    LinuxMountWay way, std::chrono::milliseconds unmount_pause) {
    return data_partition_access(platform(), way, unmount_pause);
}

bool test_mount_procedure(DataPartitionAccess& access, const fs::path& image, Logger* logger,
                          bool thorough, const std::optional<PartitionRange>& range) {
    access.prepare(logger);
    std::optional<MountedPartition> mounted;
    bool passed = false;
    try {
        log_std(logger, fmt::format(". mounting {}", image.string()));
        mounted = access.mount(image, logger, range);
        log_std(logger, fmt::format(". mounted {} on {}", mounted->device, mounted->mount_point));
        passed = !thorough || write_and_read_back(access, image, logger, range, mounted);
    } catch (const std::exception& e) {
        log_err(logger, e.what());
        passed = false;
    }
    // Only what is still mounted: a released loop number may already belong
    // to someone else.
    if (mounted) {
        log_std(logger, fmt::format("post-test unmounting {} and {}", mounted->mount_point,
                                    mounted->device));
        try {
            access.unmount(mounted->mount_point, mounted->device, logger);
        } catch (const std::exception&) {
            // The test's answer stands; the unmount logged its tools' output.
        }
    }
    return passed;
}

bool can_write_on(const fs::path& path) {
    return native_can_read_write(path);
}

std::string allow_write_on(const fs::path& path, Logger* logger) {
    struct stat info {};
    // The mode is read before the chmod, after which the old one could no longer be told.
    if (::stat(path.string().c_str(), &info) != 0) {
        throw fs::filesystem_error("Cannot read the mode of", path,
                                   std::error_code(errno, std::generic_category()));
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes "0644", the form restore_mode() hands to chmod.
    std::string previous = fmt::format("{:04o}", info.st_mode & 07777);
    run_elevated({host_tools().chmod, "-v", "o+rw", path.string()}, logger);
    return previous;
}

void restore_mode(const fs::path& path, const std::string& mode, Logger* logger) {
    run_elevated({host_tools().chmod, "-v", mode, path.string()}, logger);
}

bool system_has_exfat() {
    // The kernel lists the file systems registered at this moment, so one whose module is not
    // loaded is absent. Where the file cannot be opened the answer is false.
    std::ifstream in("/proc/filesystems");
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return filesystems_have_exfat(text.str());
}

}  // namespace hotspot
