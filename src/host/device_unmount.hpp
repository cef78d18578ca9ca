#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/mount_way.hpp"
#include "util/logger.hpp"

// Desktops mount a card's FAT partition as soon as it is inserted, and the
// writer refuses a mounted card. Before a card is written or wiped, every
// volume on it is unmounted here: through UDisks2 on Linux (umount in root
// mode, as the caller's LinuxMountWay says), `diskutil unmountDisk` on macOS,
// `fsutil volume dismount` for each drive letter on Windows. Host choice by
// platform().
namespace hotspot {

// A card that could not be unmounted. The message names the card, what stays
// mounted, and what the user can do about it.
class DeviceBusyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A block device that is mounted: a partition of the card, or the card itself.
struct MountedVolume {
    std::string device;
    std::vector<std::string> mount_points;
    bool operator==(const MountedVolume&) const = default;
};

// The mounted ones among the devices listed by
// `lsblk --list --json --output PATH,MOUNTPOINTS <card>`, in lsblk's order;
// nested "children" (lsblk's tree form) are walked too. Throws
// std::invalid_argument for text that is not such a listing.
std::vector<MountedVolume> parse_lsblk_mounted(std::string_view json);

// The drive letters ("E:") that sit on disk number `disk` in
// `wmic path Win32_LogicalDiskToPartition get Antecedent,Dependent`.
std::vector<std::string> parse_wmic_disk_letters(const std::vector<std::string>& lines,
                                                 const std::string& disk);

// Linux: what is mounted from the card at `device` and its partitions,
// listed by lsblk through the process runner. Nothing for a path that is not
// a block device (an image file written in place of a card).
std::vector<MountedVolume> mounted_volumes(const std::string& device, Logger* logger);

// Unmounts every volume of the card at `device`. The unmounting tools'
// failures are only logged; what counts is the outcome: a volume still
// mounted afterwards (Linux), or the host tool refusing (macOS, Windows),
// raises DeviceBusyError. A card whose volumes cannot even be listed is
// logged and left to the writer, which refuses a mounted card itself.
void unmount_device(const std::string& device, Logger* logger, LinuxMountWay way);

}  // namespace hotspot
