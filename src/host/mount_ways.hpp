#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/mount.hpp"
#include "process/process.hpp"
#include "util/logger.hpp"
#include "util/maybe_log.hpp"

// The host ways behind mount.hpp's DataPartitionAccess, one file each
// (mount_linux.cpp, mount_macos.cpp, mount_windows.cpp), and what they share
// (mount.cpp). data_partition_access() picks one; every way builds on every
// host so that tests run them all with stand-in tools. Not for other modules.
namespace hotspot::mount_ways {

// ---- shared (mount.cpp)

// The data partition's file-system label.
const std::string& label();

// Raises std::runtime_error naming `image` when it is no file.
void require_image(const std::filesystem::path& image);

// The restoration name under which a device's interrupt undo is kept.
std::string restoration_key(const std::string& device);

// Registers `undo` to run on an interrupt while `device` is in use; when
// `folder` is given, it is removed after `undo` ran.
void undo_on_interrupt(const std::string& device, const std::optional<std::string>& folder,
                       std::function<void()> undo);

// The first line a tool printed, or nothing.
std::string first_line(const CallResult& result);

// Removes an empty mount folder, never what a failed unmount left inside.
// A refusal (permission) raises unless `ignore_refusal`.
void remove_mount_folder(const std::string& folder, bool ignore_refusal);

// Mounts `source` (a device or one of its slices) of `device` with
// `{mount_program, "-t", "exfat", options..., source, folder}` on a new
// temporary folder, after `guard(folder)` registered its interrupt undo. A
// failed mount runs `unmount(folder or nothing)` before the error is raised.
MountedPartition mount_on_new_folder(
    const std::string& device, const std::string& mount_program, const std::string& source,
    Logger* logger, const std::function<void(const std::string&)>& guard,
    const std::function<void(const std::optional<std::string>&)>& unmount,
    const std::vector<std::string>& options = {});

// Runs `work`, then every cleanup even when the work or an earlier cleanup
// failed; the first failure is raised at the end, later ones are logged.
void run_then_always(Logger* logger, const std::function<void()>& work,
                     const std::vector<std::function<void()>>& cleanups);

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

// ---- the ways, one file each; data_partition_access() picks among them

// Linux (mount_linux.cpp): loop devices through UDisks2, or with losetup,
// mount and umount in root mode. Each unmount first waits `unmount_pause`.
std::unique_ptr<DataPartitionAccess> udisks_access(std::chrono::milliseconds unmount_pause);
std::unique_ptr<DataPartitionAccess> root_access(std::chrono::milliseconds unmount_pause);

// macOS (mount_macos.cpp): hdiutil, diskutil and mount.
std::unique_ptr<DataPartitionAccess> macos_access();

// Windows (mount_windows.cpp): ImDisk on a free drive letter.
std::unique_ptr<DataPartitionAccess> windows_access();

}  // namespace hotspot::mount_ways
