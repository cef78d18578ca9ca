// The whole image attached as a disk with hdiutil; the data partition is its
// third slice. Picked by data_partition_access(), so it builds (and is tested)
// on every host.
#include <stdexcept>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/restorations.hpp"

namespace hotspot::mount_ways {
namespace fs = std::filesystem;

namespace {

void guard_macos_disk(const std::string& device, const std::optional<std::string>& folder) {
    const HostTools& tools = host_tools();  // copied into the undo below
    // Capturing a reference by value copies the object it refers to, so the undo keeps these tools
    // even if set_host_tools replaces them later.
    undo_on_interrupt(device, folder, [=] {
        // Right after attach there is no folder, and the forced detach alone is the undo.
        if (folder) {
            subprocess_pretty_call({tools.macos_umount, "-f", *folder}, nullptr);
        }
        subprocess_pretty_call({tools.hdiutil, "detach", "-force", device}, nullptr);
    });
}

class MacosAccess final : public DataPartitionAccess {
  public:
    std::string attach(const fs::path& image, Logger* logger,
                       const std::optional<PartitionRange>& /*range*/) override {
        require_image(image);
        // -nomount keeps the system from mounting the image's volumes on its own, so the data
        // slice is free to be erased or mounted on a folder of our choice.
        const Command cmd{host_tools().hdiutil, "attach", "-nomount", image.string()};
        // The device is the whole disk, not a slice: for "/dev/disk4" the callers below work on
        // "/dev/disk4s3".
        const auto device = parse_hdiutil_device(subprocess_pretty_check_call(cmd, logger).lines);
        if (!device) {
            throw std::runtime_error("No disk in what " + list_form(cmd) + " printed");
        }
        guard_macos_disk(*device, std::nullopt);
        return *device;
    }

    void format(const fs::path& image, Logger* logger,
                const std::optional<PartitionRange>& range) override {
        const std::string device = attach(image, logger, range);
        run_then_always(logger,
                        [&] {
                            // Erases the third slice only; the image's other partitions stay as
                            // they are. A failure raises after the disk has been detached.
                            subprocess_pretty_check_call({host_tools().diskutil, "eraseVolume",
                                                          "exfat", label(), device + "s3"},
                                                         logger);
                        },
                        {[&] { unmount(std::nullopt, device, logger); }});
    }

    MountedPartition mount(const fs::path& image, Logger* logger,
                           const std::optional<PartitionRange>& range) override {
        const std::string device = attach(image, logger, range);
        // The slice is what gets mounted, but the whole disk is what is guarded and later
        // detached, hence the two different names.
        return mount_on_new_folder(
            device, host_tools().macos_mount, device + "s3", logger,
            [&](const std::string& folder) { guard_macos_disk(device, folder); },
            [&](const std::optional<std::string>& folder) { unmount(folder, device, logger); });
    }

    void unmount(const std::optional<std::string>& mount_point, const std::string& device,
                 Logger* logger) override {
        // The disk is detached even when its mount folder cannot be removed.
        run_then_always(
            logger,
            [&] {
                if (mount_point) {
                    // Unmounted by folder, since `device` names the whole disk and not the mounted
                    // slice. With `false`, a refused folder removal raises, though only after the
                    // release below.
                    subprocess_pretty_call({host_tools().macos_umount, *mount_point}, logger);
                    remove_mount_folder(*mount_point, false);
                }
            },
            {[&] { release(device, logger); }});
    }

    void release(const std::string& device, Logger* logger) override {
        // Forgotten before the detach, because the disk number may go to another image as soon as
        // it is free.
        restorations::remove(restoration_key(device));
        subprocess_pretty_call({host_tools().hdiutil, "detach", device}, logger);
    }

    void prepare(Logger* /*logger*/) override {}

    // hdiutil picks the disk number during attach, so there is nothing to tell beforehand.
    std::optional<std::string> guess_next_device(Logger* /*logger*/) override {
        return std::nullopt;
    }
};

}  // namespace

std::unique_ptr<DataPartitionAccess> macos_access() {
    return std::make_unique<MacosAccess>();
}

}  // namespace hotspot::mount_ways
