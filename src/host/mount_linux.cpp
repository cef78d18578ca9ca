// Loop devices over the data partition: through UDisks2, or, in root mode,
// with losetup, mount and umount directly. Picked by data_partition_access(),
// so it builds (and is tested) on every host.
#include <stdexcept>
#include <thread>

#include "host/mount_output.hpp"
#include "host/mount_ways.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace mount_ways {
namespace {

// What both Linux ways do alike: a loop device over the partition's bytes,
// mkfs.exfat on it, the pause before an unmount. They differ in the commands
// that attach, unmount and release, and in how they mount.
class LoopAccess : public DataPartitionAccess {
  public:
    explicit LoopAccess(std::chrono::milliseconds unmount_pause) : unmount_pause_(unmount_pause) {}

    std::string attach(const fs::path& image, Logger* logger,
                       const std::optional<PartitionRange>& range) override {
        // The image is checked before the range, so a call that lacks both reports the missing
        // image. Nothing has been set up yet when either error leaves here.
        require_image(image);
        if (!range) {
            throw std::invalid_argument("The data partition's place in " + image.string() +
                                        " is not known");
        }
        // The subclass supplies only the command; attach_with runs it, reads the device name and
        // registers the interrupt undo, so the device returned is already guarded.
        return attach_with(attach_command(image, *range), logger);
    }

    void format(const fs::path& image, Logger* logger,
                const std::optional<PartitionRange>& range) override {
        // Attached outside the guarded block: when this raises there is no device to release, and
        // the cleanups below can rely on `device` being a real one.
        const std::string device = attach(image, logger, range);
        // Stays empty when the device was writable already, and the cleanup then leaves the mode
        // alone.
        std::optional<std::string> previous_mode;
        run_then_always(logger,
                        [&] {
                            // The desktop may have mounted the new device on its own.
                            subprocess_pretty_call(unmount_command(device), logger);
                            // mkfs.exfat needs write access to the device node. For a node of mode
                            // 0660 that the user cannot write, allow_write_on adds read and write
                            // for others, giving 0666, and returns "0660" for the way back.
                            if (!can_write_on(device)) {
                                previous_mode = allow_write_on(device, logger);
                                // The undo holds its own copies of the device name and mode,
                                // because an interrupt must not depend on the locals of this call.
                                restorations::add("device mode " + device,
                                                  [device, mode = *previous_mode] {
                                                      restore_mode(device, mode, nullptr);
                                                  });
                            }
                            // The one checked tool call of this block: a failed mkfs.exfat raises,
                            // while the unmount above may fail freely, as it does when nothing was
                            // mounted.
                            subprocess_pretty_check_call(
                                {host_tools().mkfs_exfat, "-n", label(), device}, logger);
                        },
                        {[&] {
                             // The mode goes back before the device is released, while the name
                             // still belongs to this loop device. The unmount that follows gets no
                             // mount point, so all it does is wait and release.
                             if (previous_mode) {
                                 restorations::remove("device mode " + device);
                                 restore_mode(device, *previous_mode, logger);
                             }
                         },
                         [&] { unmount(std::nullopt, device, logger); }});
    }

    void unmount(const std::optional<std::string>& mount_point, const std::string& device,
                 Logger* logger) override {
        // The pause also applies without a mount point, so format waits here too before its device
        // is released.
        std::this_thread::sleep_for(unmount_pause_);
        // The device is released even when its mount folder cannot be removed.
        run_then_always(logger,
                        [&] {
                            if (mount_point) {
                                // The exit status is not looked at: a failed unmount is logged and
                                // the folder removal is still tried. `true` lets a refused removal
                                // pass, which the macOS way does not.
                                subprocess_pretty_call(unmount_command(device), logger);
                                remove_mount_folder(*mount_point, true);
                            }
                        },
                        {[&] { release(device, logger); }});
    }

    void release(const std::string& device, Logger* logger) override {
        // Forgotten first: an interrupt must never detach a number that
        // another program took after this release.
        restorations::remove(restoration_key(device));
        // Unchecked, so a failing detach does not raise over the error that led to this cleanup.
        subprocess_pretty_call(release_command(device), logger);
    }

    void prepare(Logger* /*logger*/) override {}

    // Turns the raising query into a mere hint: a failure is logged and gives nothing, and the
    // caller can still attach, because attach reads the real device from the tool's output.
    std::optional<std::string> guess_next_device(Logger* logger) override {
        try {
            return query_next_device(logger);
        } catch (const std::exception& e) {
            log_err(logger, e.what());
            return std::nullopt;
        }
    }

  protected:
    // Element 0 must be the program, and the first line printed must name the loop device, since
    // attach_with reads nothing else.
    virtual Command attach_command(const fs::path& image, const PartitionRange& range) const = 0;
    // Has to work from the device alone: format calls it without knowing where, or whether, the
    // desktop mounted the device.
    virtual Command unmount_command(const std::string& device) const = 0;
    // An interrupt's: a copy may still hold files open.
    virtual Command forced_unmount_command(const std::string& device) const = 0;
    virtual Command release_command(const std::string& device) const = 0;
    // Raises when the query fails.
    virtual std::optional<std::string> query_next_device(Logger* logger) const = 0;

    // Runs the attach command `cmd` and guards the loop device it printed.
    std::string attach_with(const Command& cmd, Logger* logger) const {
        // udisksctl prints a sentence such as "Mapped file a.img as /dev/loop7." and losetup the
        // bare "/dev/loop7"; both go through this parser.
        const auto device =
            parse_loop_device(first_line(subprocess_pretty_check_call(cmd, logger)));
        if (!device) {
            throw std::runtime_error("No loop device in what " + list_form(cmd) + " printed");
        }
        // No mount folder exists yet. The ways that create one call guard again with the folder
        // once they have it.
        guard(*device, std::nullopt);
        return *device;
    }

    // Registers the interrupt undo of `device`, with the commands of the
    // tools as they are now.
    void guard(const std::string& device, const std::optional<std::string>& folder) const {
        // Both commands are built now and kept by value, without `this`: the undo can outlive the
        // access object, as it does after the free mount_read_only, whose RootAccess is a
        // temporary.
        undo_on_interrupt(
            device, folder,
            [forced = forced_unmount_command(device), release = release_command(device)] {
                // Unmounting comes first because a mounted file system keeps the loop device busy.
                subprocess_pretty_call(forced, nullptr);
                subprocess_pretty_call(release, nullptr);
            });
    }

  private:
    std::chrono::milliseconds unmount_pause_;
};

class UdisksAccess final : public LoopAccess {
  public:
    using LoopAccess::LoopAccess;

    MountedPartition mount(const fs::path& image, Logger* logger,
                           const std::optional<PartitionRange>& range) override {
        const std::string device = attach(image, logger, range);
        // The undo is release rather than unmount: no mount was obtained, so there is neither a
        // folder to remove nor a reason to pause.
        return undo_on_failure<MountedPartition>(
            logger,
            [&] {
                // Unchecked because a non-zero status is not always a failure: when the device was
                // mounted earlier, the parser takes the mount point from the message. That is why
                // it gets the status along with the line.
                const auto result =
                    subprocess_pretty_call({host_tools().udisksctl, "mount", "--block-device",
                                            device, "--no-user-interaction"},
                                           logger);
                const auto mount_point =
                    parse_udisks_mount_point(result.status, first_line(result));
                if (!mount_point) {
                    throw std::runtime_error("failed to mount " + device);
                }
                // The guard set by attach is enough here: UDisks2 makes and removes the mount
                // folder itself, and the undo commands name only the device.
                return MountedPartition{*mount_point, device};
            },
            [&] { release(device, logger); });
    }

  private:
    Command attach_command(const fs::path& image, const PartitionRange& range) const override {
        // Offset and size are plain bytes: a range of {4194304, 1048576} gives "--offset 4194304
        // --size 1048576". Without user interaction, a missing permission makes the call fail
        // instead of waiting for a password.
        return {host_tools().udisksctl,
                "loop-setup",
                "--offset",
                std::to_string(range.offset),
                "--size",
                std::to_string(range.size),
                "--file",
                image.string(),
                "--no-user-interaction"};
    }
    Command unmount_command(const std::string& device) const override {
        return {host_tools().udisksctl, "unmount", "--block-device", device,
                "--no-user-interaction"};
    }
    Command forced_unmount_command(const std::string& device) const override {
        return {host_tools().udisksctl, "unmount", "--force",
                "--block-device",       device,    "--no-user-interaction"};
    }
    Command release_command(const std::string& device) const override {
        return {host_tools().udisksctl, "loop-delete", "--block-device", device,
                "--no-user-interaction"};
    }
    // The dump describes the block devices UDisks2 knows, and the parser looks for a free loop
    // device among them. The checked call raises on failure, which guess_next_device catches.
    std::optional<std::string> query_next_device(Logger* logger) const override {
        return parse_free_loop_device(
            subprocess_pretty_check_call({host_tools().udisksctl, "dump"}, logger).lines);
    }
};

class RootAccess final : public LoopAccess {
  public:
    using LoopAccess::LoopAccess;

    MountedPartition mount(const fs::path& image, Logger* logger,
                           const std::optional<PartitionRange>& range) override {
        const std::string device = attach(image, logger, range);
        // The first callback renews the interrupt undo with the new folder. The second undoes a
        // failed mount; without a folder, unmount skips straight to the pause and the release.
        return mount_on_new_folder(
            device, host_tools().linux_mount, device, logger,
            [&](const std::string& folder) { guard(device, folder); },
            [&](const std::optional<std::string>& folder) { unmount(folder, device, logger); });
    }

    // A read-only loop device and mount, undone without the unmount pause.
    MountedPartition mount_read_only(const fs::path& image_or_device, const PartitionRange& range,
                                     Logger* logger) {
        // Only existence is tested, since a block device is as welcome here as an image file.
        if (!fs::exists(image_or_device)) {
            throw std::runtime_error("Image or device not found: " + image_or_device.string());
        }
        Command attach = attach_command(image_or_device, range);
        // Placed right behind the program name, giving "losetup --read-only --offset ...". The
        // loop device itself then refuses writes, whatever the mount options are.
        attach.insert(attach.begin() + 1, "--read-only");
        // attach_with is called directly because attach would build the command without the
        // option; the device is guarded all the same.
        const std::string device = attach_with(attach, logger);
        return mount_on_new_folder(
            device, host_tools().linux_mount, device, logger,
            [&](const std::string& folder) { guard(device, folder); },
            [&](const std::optional<std::string>& folder) {
                // An absent folder becomes an empty mount point, which unmount_read_only takes as
                // nothing mounted and only releases the device.
                unmount_read_only({folder.value_or(""), device}, logger);
            },
            {"-o", "ro"});
    }

    void unmount_read_only(const MountedPartition& mounted, Logger* logger) {
        // The device is released even when removing the folder raises.
        run_then_always(logger,
                        [&] {
                            if (!mounted.mount_point.empty()) {
                                subprocess_pretty_call(
                                    {host_tools().linux_umount, mounted.mount_point}, logger);
                                remove_mount_folder(mounted.mount_point, true);
                            }
                        },
                        {[&] { release(mounted.device, logger); }});
    }

  private:
    // --find takes the first free loop device and --show prints its name; without --show,
    // attach_with would find no device in the output. --sizelimit keeps the device from reaching
    // past the partition's end.
    Command attach_command(const fs::path& image, const PartitionRange& range) const override {
        return {host_tools().losetup,
                "--offset",
                std::to_string(range.offset),
                "--sizelimit",
                std::to_string(range.size),
                "--find",
                "--show",
                image.string()};
    }
    Command unmount_command(const std::string& device) const override {
        return {host_tools().linux_umount, device};
    }
    // --lazy takes the mount out of the tree at once and finishes when the last open file is
    // closed.
    Command forced_unmount_command(const std::string& device) const override {
        return {host_tools().linux_umount, "--lazy", device};
    }
    Command release_command(const std::string& device) const override {
        return {host_tools().losetup, "--detach", device};
    }
    // Without a file, --find only prints the first free device and reserves nothing, so another
    // program may take it before the next attach.
    std::optional<std::string> query_next_device(Logger* logger) const override {
        const auto lines =
            subprocess_pretty_check_call({host_tools().losetup, "--find"}, logger).lines;
        return lines.empty() ? std::nullopt : parse_loop_device(lines.back());
    }
};

// Called by the free functions only, so that RootAccess itself can be built and tested on other
// hosts.
void require_linux() {
    if (platform() != Platform::on_linux) {
        throw std::logic_error("Read-only mounts are only made on linux");
    }
}

}  // namespace

std::unique_ptr<DataPartitionAccess> udisks_access(std::chrono::milliseconds unmount_pause) {
    return std::make_unique<UdisksAccess>(unmount_pause);
}

std::unique_ptr<DataPartitionAccess> root_access(std::chrono::milliseconds unmount_pause) {
    return std::make_unique<RootAccess>(unmount_pause);
}

}  // namespace mount_ways

MountedPartition mount_read_only(const fs::path& image_or_device, const PartitionRange& range,
                                 Logger* logger) {
    mount_ways::require_linux();
    // The temporary may go at the end of this statement: what the later unmount needs is in the
    // returned MountedPartition, and the interrupt undo has its own copies.
    return mount_ways::RootAccess(std::chrono::milliseconds(0))
        .mount_read_only(image_or_device, range, logger);
}

void unmount_read_only(const MountedPartition& mounted, Logger* logger) {
    mount_ways::require_linux();
    // A new RootAccess can undo another one's mount because the object keeps nothing about it; the
    // interrupt undo is found by the device name.
    mount_ways::RootAccess(std::chrono::milliseconds(0)).unmount_read_only(mounted, logger);
}

}  // namespace hotspot
