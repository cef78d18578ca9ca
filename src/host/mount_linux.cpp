// Loop devices over the data partition: through UDisks2, or, in root mode,
// with losetup, mount and umount directly. Chosen by platform name, so it
// builds (and is tested) on every host.
#include <stdexcept>
#include <thread>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/restorations.hpp"

namespace hotspot::mount_ways {
namespace fs = std::filesystem;

namespace {

// Always asks without interaction, so a refusal comes back as a failed call instead of a password
// prompt. linux_format and linux_unmount use it for the UDisks2 way and leave the exit status
// unchecked, since the device may not be mounted at all.
Command udisks_unmount(const std::string& device) {
    return {host_tools().udisksctl, "unmount", "--block-device", device, "--no-user-interaction"};
}

// Registers what an interrupt must undo for an attached loop device. It is called without a folder
// as soon as the device exists, and again with the folder once a root mount has one; linux_release
// takes the entry out. The lambda copies all it uses, because the caller's frame may be gone when
// it runs.
void guard_linux_device(const std::string& device, const std::optional<std::string>& folder,
                        LinuxMountWay way) {
    const bool root_mode = way == LinuxMountWay::root;
    const HostTools& tools = host_tools();  // copied into the undo below
    undo_on_interrupt(device, folder, [=] {
        // --lazy and --force let the unmount go through while files are still open. It comes first
        // because a mounted device is in use and cannot simply be detached. Neither call is
        // checked, so a failing unmount, such as when nothing was mounted yet, does not keep the
        // detach from being tried.
        subprocess_pretty_call(root_mode
                                   ? Command{tools.linux_umount, "--lazy", device}
                                   : Command{tools.udisksctl, "unmount", "--force",
                                             "--block-device", device, "--no-user-interaction"},
                               nullptr);
        subprocess_pretty_call(root_mode ? Command{tools.losetup, "--detach", device}
                                         : Command{tools.udisksctl, "loop-delete", "--block-device",
                                                   device, "--no-user-interaction"},
                               nullptr);
    });
}

}  // namespace

// Attaches only the partition's bytes of the image as a loop device and returns the device's name.
// The caller then owns the device and must end with linux_release, directly or through
// linux_unmount.
std::string linux_virtual_device(const fs::path& image, Logger* logger, LinuxMountWay way,
                                 const std::optional<PartitionRange>& range) {
    require_image(image);
    if (!range) {
        throw std::invalid_argument("The data partition's place in " + image.string() +
                                    " is not known");
    }
    // Both numbers are passed in bytes: a range of offset 1048576 and size 2097152 becomes
    // "--offset 1048576 --sizelimit 2097152". Without the size the device would run on to the end
    // of the image, past the partition.
    const auto& tools = host_tools();
    const std::string offset = std::to_string(range->offset);
    const std::string size = std::to_string(range->size);
    const Command cmd = way == LinuxMountWay::root
                            ? Command{tools.losetup, "--offset", offset,   "--sizelimit",
                                      size,          "--find",   "--show", image.string()}
                            : Command{tools.udisksctl, "loop-setup",   "--offset",
                                      offset,          "--size",       size,
                                      "--file",        image.string(), "--no-user-interaction"};
    const auto device = parse_loop_device(first_line(subprocess_pretty_check_call(cmd, logger)));
    if (!device) {
        throw std::runtime_error("No loop device in what " + list_form(cmd) + " printed");
    }
    // Guarded as soon as the name is known, before any format or mount, so an interrupt during
    // those steps still detaches the device.
    guard_linux_device(*device, std::nullopt, way);
    return *device;
}

// Attaches the partition, makes it writable for the current user if needed, runs mkfs on it and
// then undoes the mode and the device in that order, also when mkfs fails.
void linux_format(const fs::path& image, Logger* logger, LinuxMountWay way,
                  const std::optional<PartitionRange>& range) {
    const std::string device = linux_virtual_device(image, logger, way, range);
    std::optional<std::string> previous_mode;
    run_then_always(
        logger,
        [&] {
            // The desktop may have mounted the new device on its own.
            subprocess_pretty_call(way == LinuxMountWay::root
                                       ? Command{host_tools().linux_umount, device}
                                       : udisks_unmount(device),
                                   logger);
            // The mode is changed only when the user lacks access. Otherwise previous_mode stays
            // empty and the clean-up leaves the mode alone.
            if (!can_write_on(device)) {
                previous_mode = allow_write_on(device, logger);
                restorations::add("device mode " + device, [device, mode = *previous_mode] {
                    restore_mode(device, mode, nullptr);
                });
            }
            subprocess_pretty_check_call({host_tools().mkfs_exfat, "-n", label(), device}, logger);
        },
        {[&] {
             // The mode goes back while the device is still attached, since the next step releases
             // it. That step passes no mount point, so linux_unmount only waits and detaches.
             if (previous_mode) {
                 restorations::remove("device mode " + device);
                 restore_mode(device, *previous_mode, logger);
             }
         },
         [&] { linux_unmount(std::nullopt, device, logger, way); }});
}

// In root mode the file system goes on a new folder of our own; with UDisks2 the service picks the
// mount point and its answer is parsed. On success the device stays attached and guarded until
// linux_unmount.
MountedPartition linux_mount(const fs::path& image, Logger* logger, LinuxMountWay way,
                             const std::optional<PartitionRange>& range) {
    const std::string device = linux_virtual_device(image, logger, way, range);
    if (way == LinuxMountWay::root) {
        return mount_on_new_folder(
            device, host_tools().linux_mount, device, logger,
            [&](const std::string& folder) { guard_linux_device(device, folder, way); },
            [&](const std::optional<std::string>& folder) {
                linux_unmount(folder, device, logger, way);
            });
    }
    return undo_on_failure<MountedPartition>(
        logger,
        [&] {
            // Not checked, because a non-zero status can also mean that the device was mounted
            // earlier, which still yields a usable mount point. The parser gets both the status
            // and the first line to tell the cases apart.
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
        [&] { linux_release(device, logger, way); });
}

void linux_unmount(const std::optional<std::string>& mount_point, const std::string& device,
                   Logger* logger, LinuxMountWay way) {
    // The pause also applies without a mount point, so a format waits too before its device is
    // detached.
    std::this_thread::sleep_for(unmount_pause());
    // The device is released even when its mount folder cannot be removed.
    run_then_always(logger,
                    [&] {
                        // The unmount names the device, not the folder. Its failure does not stop
                        // the folder removal, and the folder may already be missing, as UDisks2
                        // removes the ones it made.
                        if (mount_point) {
                            subprocess_pretty_call(way == LinuxMountWay::root
                                                       ? Command{host_tools().linux_umount, device}
                                                       : udisks_unmount(device),
                                                   logger);
                            remove_mount_folder(*mount_point, true);
                        }
                    },
                    {[&] { linux_release(device, logger, way); }});
}

// Detaches without unmounting, so callers unmount first. The detach is unchecked: a failure is
// logged and the caller goes on.
void linux_release(const std::string& device, Logger* logger, LinuxMountWay way) {
    // Forgotten first: an interrupt must never detach a number that another
    // program took after this release.
    restorations::remove(restoration_key(device));
    const auto& tools = host_tools();
    subprocess_pretty_call(way == LinuxMountWay::root
                               ? Command{tools.losetup, "--detach", device}
                               : Command{tools.udisksctl, "loop-delete", "--block-device", device,
                                         "--no-user-interaction"},
                           logger);
}

// Root tools only, whatever way the rest of the program uses. Read-only is set twice, on the loop
// device and in the mount options, so writes are refused below the file system as well.
MountedPartition linux_mount_read_only(const fs::path& image_or_device, const PartitionRange& range,
                                       Logger* logger) {
    if (!fs::exists(image_or_device)) {
        throw std::runtime_error("Image or device not found: " + image_or_device.string());
    }
    const auto& tools = host_tools();
    const Command attach{tools.losetup,
                         "--read-only",
                         "--offset",
                         std::to_string(range.offset),
                         "--sizelimit",
                         std::to_string(range.size),
                         "--find",
                         "--show",
                         image_or_device.string()};
    const auto device = parse_loop_device(first_line(subprocess_pretty_check_call(attach, logger)));
    if (!device) {
        throw std::runtime_error("No loop device in what " + list_form(attach) + " printed");
    }
    guard_linux_device(*device, std::nullopt, LinuxMountWay::root);
    return mount_on_new_folder(
        *device, tools.linux_mount, *device, logger,
        [&](const std::string& folder) {
            guard_linux_device(*device, folder, LinuxMountWay::root);
        },
        [&](const std::optional<std::string>& folder) {
            // A failure before the folder exists arrives here with no folder. It becomes an empty
            // mount_point, which makes linux_unmount_read_only skip the unmount and go straight to
            // the detach.
            linux_unmount_read_only({folder.value_or(""), *device}, logger);
        },
        {"-o", "ro"});
}

// Unmounts by folder, and an empty folder means nothing was mounted. The loop device is released
// even when removing the folder raises.
void linux_unmount_read_only(const MountedPartition& mounted, Logger* logger) {
    run_then_always(
        logger,
        [&] {
            if (!mounted.mount_point.empty()) {
                subprocess_pretty_call({host_tools().linux_umount, mounted.mount_point}, logger);
                remove_mount_folder(mounted.mount_point, true);
            }
        },
        {[&] { linux_release(mounted.device, logger, LinuxMountWay::root); }});
}

// Only a guess: nothing is reserved, so another program can take the device before the next
// set-up. Root mode asks losetup, whose --find without a file just prints a free device; otherwise
// the UDisks2 dump is searched.
std::optional<std::string> linux_guess_next_loop_device(Logger* logger, LinuxMountWay way) {
    const auto& tools = host_tools();
    try {
        if (way == LinuxMountWay::root) {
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

}  // namespace hotspot::mount_ways
