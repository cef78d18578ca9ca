/*
 * Frees a card's volumes from the host by running the platform's own tools. unmount_device() picks
 * one of three ways: Linux lists the mounts with lsblk, unmounts them and lists again to judge the
 * outcome; macOS goes by the exit status of diskutil; Windows finds the drive letters with wmic
 * and dismounts them one by one. A volume that stays in use becomes a DeviceBusyError, while a
 * failed listing on Linux or Windows is logged and the call returns.
 */
#include "host/device_unmount.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <utility>

#include "host/mount.hpp"
#include "process/process.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

using nlohmann::json;

// Appends depth first, a device before its children, which keeps lsblk's order. A device without
// "path" throws a json exception; one without "mountpoints" counts as not mounted.
void collect_mounted(const json& devices, std::vector<MountedVolume>& out) {
    for (const auto& device : devices) {
        MountedVolume volume{device.at("path").get<std::string>(), {}};
        for (const auto& point : device.value("mountpoints", json::array())) {
            // An unmounted device is listed with [null], so only strings are mount points.
            if (point.is_string()) {
                volume.mount_points.push_back(point.get<std::string>());
            }
        }
        if (!volume.mount_points.empty()) {
            out.push_back(std::move(volume));
        }
        if (device.contains("children")) {
            collect_mounted(device.at("children"), out);
        }
    }
}

// "/dev/sdb1 on /media/user/NO NAME, /dev/sdb2 on /mnt"
std::string describe(const std::vector<MountedVolume>& volumes) {
    std::vector<std::string> parts;
    parts.reserve(volumes.size());
    for (const auto& volume : volumes) {
        parts.push_back(
            fmt::format("{} on {}", volume.device, fmt::join(volume.mount_points, " and ")));
    }
    return fmt::format("{}", fmt::join(parts, ", "));
}

// Deepest mount points first: one mounted inside another must go before it.
std::vector<std::pair<std::string, std::string>> mounts_deepest_first(
    const std::vector<MountedVolume>& volumes) {
    std::vector<std::pair<std::string, std::string>> mounts;
    for (const auto& volume : volumes) {
        for (const auto& point : volume.mount_points) {
            mounts.emplace_back(volume.device, point);
        }
    }
    // A path inside another is longer than it, so length is enough to order them: "/mnt/card/boot"
    // (14 characters) goes before "/mnt/card" (9). The stable sort leaves paths of equal length in
    // the listing's order.
    std::stable_sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) {
        return a.second.size() > b.second.size();
    });
    return mounts;
}

// What is mounted from `device`; nothing, with the reason logged, when that
// cannot be told.
std::optional<std::vector<MountedVolume>> known_mounts(const std::string& device, Logger* logger) {
    try {
        return mounted_volumes(device, logger);
    } catch (const std::exception& e) {
        log_err(logger, fmt::format("Cannot tell what is mounted from {}: {}", device, e.what()));
        // Unlike an empty list, which says that nothing is mounted, this says that the answer is
        // unknown.
        return std::nullopt;
    }
}

void unmount_linux(const std::string& device, Logger* logger, LinuxMountWay way) {
    const auto mounted = known_mounts(device, logger);
    if (!mounted || mounted->empty()) {
        return;
    }
    log_std(logger, fmt::format("Unmounting {}", describe(*mounted)));
    const auto& tools = host_tools();
    std::set<std::string> done;
    for (const auto& [volume, point] : mounts_deepest_first(*mounted)) {
        // umount takes a mount point and runs once for each; udisksctl takes the block device and
        // is asked once per volume. For /dev/sdb2 mounted on two folders that makes two umount
        // calls but a single udisksctl call.
        if (way == LinuxMountWay::root) {
            subprocess_pretty_call({tools.linux_umount, point}, logger);
        } else if (done.insert(volume).second) {
            subprocess_pretty_call(
                {tools.udisksctl, "unmount", "--block-device", volume, "--no-user-interaction"},
                logger);
        }
    }
    // The exit statuses above are not looked at; this second listing decides. If it fails,
    // known_mounts() has logged why and no error is raised.
    if (const auto remaining = known_mounts(device, logger); remaining && !remaining->empty()) {
        throw DeviceBusyError(fmt::format(
            "The SD-card {} is still mounted ({}) and could not be unmounted. Close the files "
            "and windows open on it, or unmount it yourself, then try again.",
            device, describe(*remaining)));
    }
}

void unmount_macos(const std::string& device, Logger* logger) {
    const auto result =
        subprocess_pretty_call({host_tools().diskutil, "unmountDisk", device}, logger);
    if (result.status != 0) {
        // The last line diskutil printed, if there is one, serves as the reason in the message.
        const std::string why = result.lines.empty() ? "" : ": " + result.lines.back();
        throw DeviceBusyError(fmt::format(
            "The SD-card {} could not be unmounted (diskutil unmountDisk failed{}). Close the "
            "files and windows open on it, or eject its volumes yourself, then try again.",
            device, why));
    }
}

void dismount_windows(const std::string& device, Logger* logger) {
    std::smatch disk;
    // The digits must end the path and the name must be in upper case: "\\.\PHYSICALDRIVE12" gives
    // disk "12".
    if (!std::regex_search(device, disk, std::regex(R"(PHYSICALDRIVE(\d+)$)"))) {
        return;  // not a disk path: the writer says what is wrong with it
    }
    std::vector<std::string> letters;
    try {
        letters = parse_wmic_disk_letters(
            subprocess_pretty_check_call({host_tools().wmic, "path", "Win32_LogicalDiskToPartition",
                                          "get", "Antecedent,Dependent"},
                                         logger)
                .lines,
            disk[1].str());
    } catch (const std::exception& e) {
        log_err(logger, fmt::format("Cannot tell which drives are on {}: {}", device, e.what()));
        return;
    }
    std::vector<std::string> refused;
    for (const auto& letter : letters) {
        // A refusal does not stop the loop, so the message can name the refused drives together.
        if (subprocess_pretty_call({"fsutil", "volume", "dismount", letter}, logger).status != 0) {
            refused.push_back(letter);
        }
    }
    if (!refused.empty()) {
        throw DeviceBusyError(fmt::format(
            "The SD-card {} could not be dismounted (drive {}). Close the files and windows open "
            "on it and run the program as administrator, then try again.",
            device, fmt::join(refused, ", ")));
    }
}

}  // namespace

// `lsblk --list --json --output PATH,MOUNTPOINTS /dev/loop0`, a card with a
// FAT partition and a second one mounted twice (the tree form, with --tree or
// a NAME column, nests partitions under "children" instead):
//   {
//      "blockdevices": [
//         {
//            "path": "/dev/loop0",
//            "mountpoints": [
//                null
//            ]
//         },{
//            "path": "/dev/loop0p1",
//            "mountpoints": [
//                "/tmp/card/m1"
//            ]
//         },{
//            "path": "/dev/loop0p2",
//            "mountpoints": [
//                "/tmp/card/m3", "/tmp/card/m 2"
//            ]
//         }
//      ]
//   }
std::vector<MountedVolume> parse_lsblk_mounted(std::string_view text) {
    try {
        std::vector<MountedVolume> mounted;
        collect_mounted(json::parse(text).at("blockdevices"), mounted);
        return mounted;
    } catch (const json::exception& e) {
        // Broken syntax, a missing key and a value of the wrong type are all json::exception, so
        // callers have one exception type to expect.
        throw std::invalid_argument(fmt::format("Unexpected lsblk listing: {}", e.what()));
    }
}

// One line per drive letter and the partition it sits on (blank-padded
// columns, "\r\r\n" line ends):
//   Antecedent                                                                    Dependent
//   \\DESKTOP-7\root\cimv2:Win32_DiskPartition.DeviceID="Disk #12, Partition #0"
//   \\DESKTOP-7\root\cimv2:Win32_LogicalDisk.DeviceID="E:"
std::vector<std::string> parse_wmic_disk_letters(const std::vector<std::string>& lines,
                                                 const std::string& disk) {
    // Group 1 is the disk number, group 2 the drive letter with its colon. Both columns must be on
    // one line, the partition first. Static, so the pattern is compiled only once.
    static const std::regex association(
        R"re(Win32_DiskPartition\.DeviceID="Disk #(\d+), Partition #\d+".*Win32_LogicalDisk\.DeviceID="([A-Za-z]:)")re");
    std::vector<std::string> letters;
    for (const auto& line : lines) {
        std::smatch match;
        // The numbers are compared as whole strings, so disk "1" does not pick up the drives of
        // "Disk #12".
        if (std::regex_search(line, match, association) && match[1] == disk) {
            letters.push_back(match[2].str());
        }
    }
    return letters;
}

std::vector<MountedVolume> mounted_volumes(const std::string& device, Logger* logger) {
    std::error_code ec;
    // The error_code form gives false for a missing path where the other would throw, so that path
    // too has nothing mounted.
    if (!std::filesystem::is_block_file(device, ec)) {
        return {};
    }
    const auto lines = subprocess_timed_output(
        {"/bin/lsblk", "--list", "--json", "--output", "PATH,MOUNTPOINTS", device}, logger, 10);
    std::string text;
    for (const auto& line : lines) {
        // The output arrives split into lines; it is joined again because the JSON value spans
        // them.
        text += line + "\n";
    }
    return parse_lsblk_mounted(text);
}

void unmount_device(const std::string& device, Logger* logger, LinuxMountWay way) {
    // On a platform that is none of these three the call does nothing.
    if (platform() == Platform::on_linux) {
        unmount_linux(device, logger, way);
    } else if (platform() == Platform::on_darwin) {
        unmount_macos(device, logger);
    } else if (platform() == Platform::on_win32) {
        dismount_windows(device, logger);
    }
}

}  // namespace hotspot
