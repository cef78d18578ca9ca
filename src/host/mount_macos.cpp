// The whole image attached as a disk with hdiutil; the data partition is its
// third slice. Chosen by platform name, so it builds (and is tested) on every
// host.
#include <stdexcept>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/restorations.hpp"

namespace hotspot::mount_ways {
namespace fs = std::filesystem;

namespace {

// The interrupt's undo for an attached disk: a forced unmount when a folder is known, then a
// forced detach of the whole disk. It captures copies only, as it may run after the caller has
// returned.
void guard_macos_disk(const std::string& device, const std::optional<std::string>& folder) {
    const HostTools& tools = host_tools();  // copied into the undo below
    undo_on_interrupt(device, folder, [=] {
        if (folder) {
            subprocess_pretty_call({tools.macos_umount, "-f", *folder}, nullptr);
        }
        subprocess_pretty_call({tools.hdiutil, "detach", "-force", device}, nullptr);
    });
}

}  // namespace

// Attaches the whole image, so no byte range is needed, and returns the disk, not the slice. With
// -nomount the system mounts none of its partitions, leaving the mount to macos_mount.
std::string macos_virtual_device(const fs::path& image, Logger* logger) {
    require_image(image);
    const Command cmd{host_tools().hdiutil, "attach", "-nomount", image.string()};
    const auto device = parse_hdiutil_device(subprocess_pretty_check_call(cmd, logger).lines);
    if (!device) {
        throw std::runtime_error("No disk in what " + list_form(cmd) + " printed");
    }
    guard_macos_disk(*device, std::nullopt);
    return *device;
}

// Erases only the third slice: for /dev/disk4 that is /dev/disk4s3, and the other partitions stay
// as they are. The detach afterwards takes the whole disk.
void macos_format(const fs::path& image, Logger* logger) {
    const std::string device = macos_virtual_device(image, logger);
    run_then_always(logger,
                    [&] {
                        subprocess_pretty_check_call(
                            {host_tools().diskutil, "eraseVolume", "exfat", label(), device + "s3"},
                            logger);
                    },
                    {[&] { macos_unmount(std::nullopt, device, logger); }});
}

// The slice is what gets mounted, but the guard and the undo keep the whole disk's name, since
// that is what hdiutil detaches.
MountedPartition macos_mount(const fs::path& image, Logger* logger) {
    const std::string device = macos_virtual_device(image, logger);
    return mount_on_new_folder(
        device, host_tools().macos_mount, device + "s3", logger,
        [&](const std::string& folder) { guard_macos_disk(device, folder); },
        [&](const std::optional<std::string>& folder) { macos_unmount(folder, device, logger); });
}

void macos_unmount(const std::optional<std::string>& mount_point, const std::string& device,
                   Logger* logger) {
    const auto& tools = host_tools();
    // The disk is detached even when its mount folder cannot be removed.
    run_then_always(logger,
                    [&] {
                        // Without a mount point, as after a format, only the detach below runs.
                        // The unmount is unchecked, but a folder that cannot be removed raises
                        // once the disk is detached.
                        if (mount_point) {
                            subprocess_pretty_call({tools.macos_umount, *mount_point}, logger);
                            remove_mount_folder(*mount_point, false);
                        }
                    },
                    {[&] {
                        // The undo is dropped before the detach, because the freed disk number may
                        // soon belong to another image, which a late interrupt would then force
                        // off.
                        restorations::remove(restoration_key(device));
                        subprocess_pretty_call({tools.hdiutil, "detach", device}, logger);
                    }});
}

}  // namespace hotspot::mount_ways
