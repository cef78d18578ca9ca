#include "host/mount.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "host/mount_output.hpp"
#include "process/process.hpp"
#include "util/files.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"
#include "util/settings.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t sector_size = 512;
constexpr std::uint64_t sector_alignment = 128;
constexpr std::uint64_t end_margin = 4194304;

HostTools& tools_value() {
    static HostTools tools = default_host_tools();
    return tools;
}

std::atomic<std::chrono::milliseconds::rep>& unmount_pause_ms() {
    static std::atomic<std::chrono::milliseconds::rep> pause{5000};
    return pause;
}

void log_std(Logger* logger, const std::string& text) {
    if (logger != nullptr) {
        logger->std(text);
    }
}

void log_err(Logger* logger, const std::string& text) {
    if (logger != nullptr) {
        logger->err(text);
    }
}

const std::string& label() {
    return settings().data_partition_label;
}

// Runs `work`, then every cleanup even when the work or an earlier cleanup
// failed; the first failure is raised at the end, later ones are logged.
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

// Runs `cleanup` only when `work` fails, then raises the work's failure.
template <typename Result>
Result undo_on_failure(Logger* logger, const std::function<Result()>& work,
                       const std::function<void()>& cleanup) {
    try {
        return work();
    } catch (...) {
        const auto failure = std::current_exception();
        try {
            cleanup();
        } catch (const std::exception& e) {
            log_err(logger, e.what());
        }
        std::rethrow_exception(failure);
    }
}

Command udisks_unmount(const std::string& device) {
    return {host_tools().udisksctl, "unmount", "--block-device", device, "--no-user-interaction"};
}

std::string first_line(const CallResult& result) {
    return result.lines.empty() ? std::string() : result.lines.front();
}

std::string restoration_key(const std::string& device) {
    return "data partition device " + device;
}

// An interrupt may end the program while the device is attached or mounted:
// it then unmounts lazily (a copy may still hold files open), releases the
// device and removes the mount folder.
void undo_on_interrupt(const std::string& device, const std::optional<std::string>& folder) {
    const std::string host = platform();
    const bool root_mode = udisks_disabled();
    const HostTools tools = host_tools();
    restorations::add(restoration_key(device), [=] {
        if (host == "linux") {
            subprocess_pretty_call(root_mode
                                       ? Command{tools.linux_umount, "--lazy", device}
                                       : Command{tools.udisksctl, "unmount", "--force",
                                                 "--block-device", device, "--no-user-interaction"},
                                   nullptr);
            subprocess_pretty_call(root_mode
                                       ? Command{tools.losetup, "--detach", device}
                                       : Command{tools.udisksctl, "loop-delete", "--block-device",
                                                 device, "--no-user-interaction"},
                                   nullptr);
        } else if (host == "darwin") {
            if (folder) {
                subprocess_pretty_call({tools.macos_umount, "-f", *folder}, nullptr);
            }
            subprocess_pretty_call({tools.hdiutil, "detach", "-force", device}, nullptr);
        } else if (host == "win32") {
            subprocess_pretty_call({tools.imdisk, "-D", "-m", device}, nullptr);
        }
        if (folder) {
            std::error_code ignored;
            fs::remove(*folder, ignored);
        }
    });
}

std::string setup_loop_device(const fs::path& image, const PartitionRange& range, Logger* logger) {
    const auto& tools = host_tools();
    const std::string offset = std::to_string(range.offset);
    const std::string size = std::to_string(range.size);
    const Command cmd = udisks_disabled()
                            ? Command{tools.losetup, "--offset", offset,   "--sizelimit",
                                      size,          "--find",   "--show", image.string()}
                            : Command{tools.udisksctl, "loop-setup",   "--offset",
                                      offset,          "--size",       size,
                                      "--file",        image.string(), "--no-user-interaction"};
    const auto device = parse_loop_device(first_line(subprocess_pretty_check_call(cmd, logger)));
    if (!device) {
        throw std::runtime_error("No loop device in what " + list_form(cmd) + " printed");
    }
    undo_on_interrupt(*device, std::nullopt);
    return *device;
}

std::string attach_disk_image(const fs::path& image, Logger* logger) {
    const Command cmd{host_tools().hdiutil, "attach", "-nomount", image.string()};
    const auto device = parse_hdiutil_device(subprocess_pretty_check_call(cmd, logger).lines);
    if (!device) {
        throw std::runtime_error("No disk in what " + list_form(cmd) + " printed");
    }
    undo_on_interrupt(*device, std::nullopt);
    return *device;
}

// Removes an empty mount folder, never what a failed unmount left inside.
void remove_mount_folder(const std::string& folder, bool ignore_refusal) {
    std::error_code error;
    fs::remove(folder, error);
    if (!error || error == std::errc::no_such_file_or_directory) {
        return;
    }
    const bool refused =
        error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
    if (!(refused && ignore_refusal)) {
        throw fs::filesystem_error("Cannot remove the mount folder", folder, error);
    }
}

std::string new_mount_folder() {
    return get_temp_folder(fs::temp_directory_path()).string();
}

Command imdisk_attach(const fs::path& image, const std::string& letter, bool format) {
    Command cmd{
        host_tools().imdisk, "-a", "-f", image.string(), "-o", "rw", "-t", "file", "-v", "3"};
    if (format) {
        cmd.insert(cmd.end(), {"-p", fmt::format("/fs:exfat /V:{} /q /y", label())});
    }
    cmd.insert(cmd.end(), {"-m", letter});
    return cmd;
}

void format_linux(const fs::path& image, Logger* logger,
                  const std::optional<PartitionRange>& range) {
    const std::string device = get_virtual_device(image, logger, range);
    std::optional<std::string> previous_mode;
    run_then_always(
        logger,
        [&] {
            // The desktop may have mounted the new device on its own.
            subprocess_pretty_call(udisks_disabled() ? Command{host_tools().linux_umount, device}
                                                     : udisks_unmount(device),
                                   logger);
            if (!can_write_on(device)) {
                previous_mode = allow_write_on(device, logger);
                restorations::add("device mode " + device, [device, mode = *previous_mode] {
                    restore_mode(device, mode, nullptr);
                });
            }
            subprocess_pretty_check_call({host_tools().mkfs_exfat, "-n", label(), device}, logger);
        },
        {[&] {
             if (previous_mode) {
                 restorations::remove("device mode " + device);
                 restore_mode(device, *previous_mode, logger);
             }
         },
         [&] { unmount_data_partition(std::nullopt, device, logger); }});
}

MountedPartition mount_linux(const fs::path& image, Logger* logger,
                             const std::optional<PartitionRange>& range) {
    const std::string device = get_virtual_device(image, logger, range);
    if (udisks_disabled()) {
        std::optional<std::string> folder;
        return undo_on_failure<MountedPartition>(
            logger,
            [&] {
                folder = new_mount_folder();
                undo_on_interrupt(device, folder);
                subprocess_pretty_check_call(
                    {host_tools().linux_mount, "-t", "exfat", device, *folder}, logger);
                return MountedPartition{*folder, device};
            },
            [&] { unmount_data_partition(folder, device, logger); });
    }
    return undo_on_failure<MountedPartition>(
        logger,
        [&] {
            const auto result =
                subprocess_pretty_call({host_tools().udisksctl, "mount", "--block-device", device,
                                        "--no-user-interaction"},
                                       logger);
            const auto mount_point = parse_udisks_mount_point(result.status, first_line(result));
            if (!mount_point) {
                throw std::runtime_error("failed to mount " + device);
            }
            return MountedPartition{*mount_point, device};
        },
        [&] { release_virtual_device(device, logger); });
}

MountedPartition mount_macos(const fs::path& image, Logger* logger) {
    const std::string device = get_virtual_device(image, logger);
    std::optional<std::string> folder;
    return undo_on_failure<MountedPartition>(
        logger,
        [&] {
            folder = new_mount_folder();
            undo_on_interrupt(device, folder);
            subprocess_pretty_check_call(
                {host_tools().macos_mount, "-t", "exfat", device + "s3", *folder}, logger);
            return MountedPartition{*folder, device};
        },
        [&] { unmount_data_partition(folder, device, logger); });
}

[[noreturn]] void unknown_host() {
    throw std::logic_error("No data partition access for the " + platform() + " host");
}

// The file the mount test writes, inside a folder or a Windows drive root.
std::string check_file(const std::string& mount_point) {
    const bool has_separator =
        !mount_point.empty() && (mount_point.back() == '/' || mount_point.back() == '\\');
    return mount_point + (has_separator ? "" : "/") + ".check-part";
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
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
    return text.str();
}

// The text as a whole number, with surrounding blanks allowed.
int to_number(const std::string& text) {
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
bool write_and_read_back(const fs::path& image, Logger* logger,
                         const std::optional<PartitionRange>& range,
                         std::optional<MountedPartition>& mounted) {
    std::random_device seed;
    const int number = std::uniform_int_distribution<int>(0, 1000)(seed);
    const std::string written_path = check_file(mounted->mount_point);
    log_std(logger, fmt::format(". writing `{}` inside {}", number, written_path));
    write_text(written_path, std::to_string(number));

    log_std(logger, fmt::format(". unmounting {}", mounted->mount_point));
    unmount_data_partition(mounted->mount_point, mounted->device, logger);
    mounted.reset();

    log_std(logger, fmt::format(". remounting {}", image.string()));
    mounted = mount_data_partition(image, logger, range);
    log_std(logger, fmt::format(". remounted {} on {}", mounted->device, mounted->mount_point));

    const std::string text = read_text(check_file(mounted->mount_point));
    log_std(logger, fmt::format(". read `{}` from file (was `{}`)", text, number));
    return to_number(text) == number;
}

bool native_can_read_write(const fs::path& path) {
#ifdef _WIN32
    return ::_waccess(path.c_str(), 06) == 0;
#else
    return ::access(path.c_str(), R_OK | W_OK) == 0;
#endif
}

// Runs `cmd` elevated; a refused elevation is told apart from a failed command.
void run_elevated(const Command& cmd, Logger* logger) {
    const auto result = subprocess_pretty_call(cmd, logger, false, true);
    if (result.shell_result || result.status == 0) {
        return;
    }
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
    tools.linux_mount = "/bin/mount";
    tools.linux_umount = "/bin/umount";
    tools.losetup = "/sbin/losetup";
    tools.chmod = "chmod";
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

void set_host_tools(const HostTools& tools) {
    tools_value() = tools;
}

std::chrono::milliseconds set_unmount_pause(std::chrono::milliseconds pause) {
    return std::chrono::milliseconds(unmount_pause_ms().exchange(pause.count()));
}

bool udisks_disabled() {
    const char* value = std::getenv("NO_UDISKS");
    return value != nullptr && *value != '\0';
}

PartitionRange get_start_offset(std::uint64_t root_partition_size, std::uint64_t disk_size) {
    if (disk_size <= root_partition_size + end_margin) {
        throw std::invalid_argument(
            fmt::format("A disk of {} bytes has no room for a data partition after {} bytes",
                        disk_size, root_partition_size));
    }
    const std::uint64_t root_end = (root_partition_size / sector_size + sector_alignment - 1) /
                                   sector_alignment * sector_alignment;
    return {(root_end + 1) * sector_size, disk_size - root_partition_size - end_margin};
}

PartitionRange data_partition_range(const fs::path& image, std::uint64_t root_partition_size) {
    return get_start_offset(root_partition_size, fs::file_size(image));
}

std::string get_virtual_device(const fs::path& image, Logger* logger,
                               const std::optional<PartitionRange>& range) {
    if (!fs::is_regular_file(image)) {
        throw std::runtime_error("Image file not found: " + image.string());
    }
    if (platform() == "linux") {
        if (!range) {
            throw std::invalid_argument("The data partition's place in " + image.string() +
                                        " is not known");
        }
        return setup_loop_device(image, *range, logger);
    }
    if (platform() == "darwin") {
        return attach_disk_image(image, logger);
    }
    if (platform() == "win32") {
        install_imdisk(logger);
        const auto letter = get_avail_drive_letter(logger);
        if (!letter) {
            throw std::runtime_error("No free drive letter for the data partition");
        }
        undo_on_interrupt(*letter, std::nullopt);
        return *letter;
    }
    unknown_host();
}

void format_data_partition(const fs::path& image, Logger* logger,
                           const std::optional<PartitionRange>& range) {
    if (platform() == "linux") {
        format_linux(image, logger, range);
        return;
    }
    const std::string device = get_virtual_device(image, logger, range);
    run_then_always(logger,
                    [&] {
                        const Command cmd = platform() == "darwin"
                                                ? Command{host_tools().diskutil, "eraseVolume",
                                                          "exfat", label(), device + "s3"}
                                                : imdisk_attach(image, device, true);
                        subprocess_pretty_check_call(cmd, logger);
                    },
                    {[&] { unmount_data_partition(std::nullopt, device, logger); }});
}

MountedPartition mount_data_partition(const fs::path& image, Logger* logger,
                                      const std::optional<PartitionRange>& range) {
    if (platform() == "linux") {
        return mount_linux(image, logger, range);
    }
    if (platform() == "darwin") {
        return mount_macos(image, logger);
    }
    const std::string letter = get_virtual_device(image, logger, range);
    subprocess_pretty_check_call(imdisk_attach(image, letter, false), logger);
    return {letter + "\\", letter};
}

void unmount_data_partition(const std::optional<std::string>& mount_point,
                            const std::string& device, Logger* logger) {
    const auto& tools = host_tools();
    if (platform() == "linux") {
        std::this_thread::sleep_for(std::chrono::milliseconds(unmount_pause_ms().load()));
        // The device is released even when its mount folder cannot be removed.
        run_then_always(logger,
                        [&] {
                            if (mount_point) {
                                subprocess_pretty_call(udisks_disabled()
                                                           ? Command{tools.linux_umount, device}
                                                           : udisks_unmount(device),
                                                       logger);
                                remove_mount_folder(*mount_point, true);
                            }
                        },
                        {[&] { release_virtual_device(device, logger); }});
    } else if (platform() == "darwin") {
        // The disk is detached even when its mount folder cannot be removed.
        run_then_always(logger,
                        [&] {
                            if (mount_point) {
                                subprocess_pretty_call({tools.macos_umount, *mount_point}, logger);
                                remove_mount_folder(*mount_point, false);
                            }
                        },
                        {[&] {
                            restorations::remove(restoration_key(device));
                            subprocess_pretty_call({tools.hdiutil, "detach", device}, logger);
                        }});
    } else if (platform() == "win32") {
        restorations::remove(restoration_key(device));
        subprocess_pretty_call({tools.imdisk, "-D", "-m", device}, logger);
    } else {
        unknown_host();
    }
}

void release_virtual_device(const std::string& device, Logger* logger) {
    if (platform() != "linux") {
        throw std::logic_error("Loop devices are only released on linux");
    }
    // Forgotten first: an interrupt must never detach a number that another
    // program took after this release.
    restorations::remove(restoration_key(device));
    const auto& tools = host_tools();
    subprocess_pretty_call(udisks_disabled()
                               ? Command{tools.losetup, "--detach", device}
                               : Command{tools.udisksctl, "loop-delete", "--block-device", device,
                                         "--no-user-interaction"},
                           logger);
}

bool test_mount_procedure(const fs::path& image, Logger* logger, bool thorough,
                          const std::optional<PartitionRange>& range) {
    if (platform() == "win32") {
        install_imdisk(logger);
    }
    std::optional<MountedPartition> mounted;
    bool passed = false;
    try {
        log_std(logger, fmt::format(". mounting {}", image.string()));
        mounted = mount_data_partition(image, logger, range);
        log_std(logger, fmt::format(". mounted {} on {}", mounted->device, mounted->mount_point));
        passed = !thorough || write_and_read_back(image, logger, range, mounted);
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
            unmount_data_partition(mounted->mount_point, mounted->device, logger);
        } catch (const std::exception&) {
            // The test's answer stands; the unmount logged its tools' output.
        }
    }
    return passed;
}

std::optional<std::string> guess_next_loop_device(Logger* logger) {
    if (platform() != "linux") {
        return std::nullopt;
    }
    const auto& tools = host_tools();
    try {
        if (udisks_disabled()) {
            const auto lines =
                subprocess_pretty_check_call({tools.losetup, "--find"}, logger).lines;
            return lines.empty() ? std::nullopt : parse_loop_device(lines.back());
        }
        return parse_free_loop_device(
            subprocess_pretty_check_call({tools.udisksctl, "dump"}, logger).lines);
    } catch (const std::exception& e) {
        log_err(logger, e.what());
        return std::nullopt;
    }
}

bool can_write_on(const fs::path& path) {
    return native_can_read_write(path);
}

std::string allow_write_on(const fs::path& path, Logger* logger) {
    struct stat info {};
    if (::stat(path.string().c_str(), &info) != 0) {
        throw fs::filesystem_error("Cannot read the mode of", path,
                                   std::error_code(errno, std::generic_category()));
    }
    const std::string previous = fmt::format("{:04o}", info.st_mode & 07777);
    run_elevated({host_tools().chmod, "-v", "o+rw", path.string()}, logger);
    return previous;
}

void restore_mode(const fs::path& path, const std::string& mode, Logger* logger) {
    run_elevated({host_tools().chmod, "-v", mode, path.string()}, logger);
}

bool system_has_exfat() {
    std::ifstream in("/proc/filesystems");
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return filesystems_have_exfat(text.str());
}

}  // namespace hotspot
