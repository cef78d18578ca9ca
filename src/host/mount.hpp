#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/mount_way.hpp"
#include "util/logger.hpp"
#include "util/platform.hpp"

// Reaching the image's data partition (partition 3, exFAT, "HSPOT_DATA") from
// the host: a virtual device over it, formatting, mounting and unmounting.
// Each host has its own tools; which ones run is decided once, by the
// DataPartitionAccess that data_partition_access() picks from the platform
// and, on Linux, the LinuxMountWay (root mode: losetup and mount instead of
// UDisks2).
// Checked tool calls raise CheckCallException after their output is logged;
// `logger` may be null everywhere.
namespace hotspot {

// Where the outside programs of this module and of boot_partition.hpp are.
// Tests point entries at stand-ins; the program keeps default_host_tools().
struct HostTools {
    // Linux
    std::string udisksctl;
    std::string mkfs_exfat;
    std::string mkfs_fat;  // the file system of a wiped card
    std::string linux_mount;
    std::string linux_umount;
    std::string losetup;
    std::string chmod;
    // the boot partition (boot_partition.hpp)
    std::string mcopy;
    std::string mdir;
    // macOS
    std::string hdiutil;
    std::string diskutil;
    std::string macos_mount;
    std::string macos_umount;
    // Windows
    std::string imdisk;
    std::filesystem::path imdisk_installer;  // holds imdisk.inf and install.cmd
    std::string explorer;
    std::string rundll32;
    std::string wmic;
    std::string net;
};

// The fixed host paths; the Windows ones under the folder named by SystemRoot
// (C:\Windows when unset), the ImDisk installer in the data folder.
HostTools default_host_tools();
const HostTools& host_tools();
// Tests only: not for use while another thread runs this module. Returns the
// tools it replaces.
HostTools set_host_tools(HostTools tools);

// Byte range of the data partition inside the image file.
struct PartitionRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const PartitionRange&) const = default;
};

// The data partition follows the root partition's end rounded up to 128
// sectors and stops 4 MiB before the disk's end. Raises std::invalid_argument
// when the disk leaves no room for it.
PartitionRange get_start_offset(std::uint64_t root_partition_size, std::uint64_t disk_size);

// get_start_offset for the root partition size given and the image's size
// (a raw image: its file size).
PartitionRange data_partition_range(const std::filesystem::path& image,
                                    std::uint64_t root_partition_size);

struct MountedPartition {
    std::string mount_point;  // a folder, or a drive letter and "\" on Windows
    std::string device;       // /dev/loopN, /dev/diskN or a drive letter ("E:")
};

// One host's way to the data partition: UDisks2 or root mode on Linux,
// hdiutil on macOS, ImDisk on Windows. data_partition_access() picks it once;
// tests put a recording one in its place.
// Every operation taking an image takes an optional `range`: the data
// partition's bytes. Linux needs it (std::invalid_argument when absent);
// the other hosts find the partition themselves.
class DataPartitionAccess {
  public:
    virtual ~DataPartitionAccess() = default;

    // Sets up the virtual device over the data partition and returns it. A
    // missing image raises std::runtime_error naming it.
    virtual std::string attach(const std::filesystem::path& image, Logger* logger,
                               const std::optional<PartitionRange>& range) = 0;

    // Leaves an empty exFAT file system labelled "HSPOT_DATA" on the data
    // partition. The virtual device is released (and, on Linux, the device's
    // mode restored) whether it succeeded or not.
    virtual void format(const std::filesystem::path& image, Logger* logger,
                        const std::optional<PartitionRange>& range) = 0;

    // Mounts the data partition. A failed mount releases the virtual device
    // before the error is raised; UDisks2 refusing for another reason than an
    // earlier mount raises std::runtime_error "failed to mount {device}".
    virtual MountedPartition mount(const std::filesystem::path& image, Logger* logger,
                                   const std::optional<PartitionRange>& range) = 0;

    // Unmounts (when `mount_point` is given), removes a mount folder, and
    // releases the device. Tool failures are only logged; a mount folder that
    // cannot be removed for another reason than being missing (or refused, on
    // Linux) raises.
    virtual void unmount(const std::optional<std::string>& mount_point, const std::string& device,
                         Logger* logger) = 0;

    // Gives the virtual device back (unchecked) and forgets its interrupt
    // undo: a loop device, the attached disk on macOS, the drive on Windows.
    virtual void release(const std::string& device, Logger* logger) = 0;

    // What has to be there before the first attach: Windows makes sure ImDisk
    // is installed and raises std::runtime_error when it cannot.
    virtual void prepare(Logger* logger) = 0;

    // Linux: the free loop device the next attach should take; nothing when
    // none is found or the query fails (logged). Other hosts: nothing.
    virtual std::optional<std::string> guess_next_device(Logger* logger) = 0;
};

// The way of `host`; `way` only matters on Linux. `unmount_pause` is how long
// a Linux unmount waits before it starts, giving the system time to let go of
// the device (a build waits 5 seconds; tests pass none).
std::unique_ptr<DataPartitionAccess> data_partition_access(Platform host, LinuxMountWay way,
                                                           std::chrono::milliseconds unmount_pause);

// The way of the running host (platform()).
std::unique_ptr<DataPartitionAccess> data_partition_access(LinuxMountWay way,
                                                           std::chrono::milliseconds unmount_pause);

// Linux root mode: mounts read-only the exFAT file system lying in `range`
// of an image file or a whole block device (a card), through a read-only
// loop device: looking at a card never changes it (exFAT marks itself dirty
// on a writable mount). Undone by unmount_read_only and, on an interrupt,
// by the restorations. Other hosts raise std::logic_error.
MountedPartition mount_read_only(const std::filesystem::path& image_or_device,
                                 const PartitionRange& range, Logger* logger);

// Unmounts what mount_read_only mounted, removes its folder and detaches the
// loop device, without the unmount pause: nothing was written.
void unmount_read_only(const MountedPartition& mounted, Logger* logger);

// Mounts the data partition through `access` and, with `thorough`, writes a
// random number into it, unmounts, mounts again and reads it back. True when
// all of it worked; every failure is logged and gives false. Whatever is
// still mounted at the end is unmounted. A failed prepare() is raised.
bool test_mount_procedure(DataPartitionAccess& access, const std::filesystem::path& image,
                          Logger* logger, bool thorough = true,
                          const std::optional<PartitionRange>& range = std::nullopt);

// Whether the current (real) user may read and write `path`.
bool can_write_on(const std::filesystem::path& path);

// Grants read and write to others with an elevated chmod and returns the
// previous mode as four octal digits ("0660"). A refused elevation raises
// CheckCallException saying so.
std::string allow_write_on(const std::filesystem::path& path, Logger* logger);

// Sets `mode` (as allow_write_on returned it) back with an elevated chmod.
void restore_mode(const std::filesystem::path& path, const std::string& mode, Logger* logger);

// Windows: makes sure ImDisk is installed (always reinstalls with `force`);
// raises std::runtime_error when it cannot.
void install_imdisk(Logger* logger, bool force = false);

// Windows: opens the file explorer on the ImDisk installer so that the user
// can run it as administrator.
void open_explorer_for_imdisk(Logger* logger);

// Windows: the first drive letter (with colon) that is neither a disk nor a
// network connection; nothing when all are taken. Other hosts raise
// std::logic_error "only for windows".
std::optional<std::string> get_avail_drive_letter(Logger* logger);

// Whether the running Linux kernel itself knows exFAT (/proc/filesystems);
// false when that cannot be read.
bool system_has_exfat();

}  // namespace hotspot
