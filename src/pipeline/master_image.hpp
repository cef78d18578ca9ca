#pragma once

// Turns the plain operating-system image into a master image that builds
// start from: two boots of the guest, the second one running the playbook
// bundle with default values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "guest/qemu.hpp"
#include "util/cancel.hpp"
#include "util/logger.hpp"

namespace hotspot {

// NOLINTNEXTLINE(readability-identifier-naming): the shared name of this rule.
inline constexpr std::uint64_t MIN_ROOT_SIZE = 7000000000;  // 7 GB

struct MasterSizes {
    std::uint64_t root_size = 0;
    std::uint64_t disk_size = 0;  // adjusted for the emulator
};

// Reads the sizes given in whole GB; throws std::invalid_argument with the
// reason when they cannot make a master image.
MasterSizes master_sizes(const std::string& root_gb, const std::string& disk_gb);

// "hotspot-master_{year-month-day}.img" for today's local date.
std::string default_master_name();

// What tests replace: shorter waits, and the kernel folder and emulator
// program of a stand-in guest. Left empty, the data folder's are used.
struct GuestSeams {
    GuestTimings timings;
    std::optional<std::filesystem::path> boot_folder;
    std::optional<std::filesystem::path> emulator_program;
};

// The commands and the playbook run of the second boot, with the
// package_mirror setting.
void run_for_image(GuestShell& machine, Logger* logger, std::uint64_t root_partition_size,
                   std::uint64_t disk_size);
// The same with the package mirror given (empty: the image's own sources).
void run_for_image(GuestShell& machine, Logger* logger, std::uint64_t root_partition_size,
                   std::uint64_t disk_size, const std::string& mirror);

// Both boots of the image; the error that stopped them, or nothing.
// `ssh_by_itself`: the image's first boot turns SSH on and makes the guest
// account from the files in its boot partition, so no console login is
// needed.
std::optional<std::string> run_in_qemu(const std::filesystem::path& image_fpath,
                                       std::uint64_t disk_size, std::uint64_t root_size,
                                       Logger* logger, CancelEvent& cancel_event,
                                       const std::string& qemu_ram, const GuestSeams& seams = {},
                                       bool ssh_by_itself = false);

// Where the operating-system image comes from: a file on disk, or the
// content list's record (downloaded into the cache).
struct MasterSource {
    std::optional<std::filesystem::path> file;
    // Which image of Raspberry Pi's list (its name, file name or address);
    // nothing for the newest 32-bit Lite one.
    std::optional<std::string> os_name;
};

// The whole creation; the exit status (0 on success, 1 on any failure).
// `cancel_event`, when given, is the one an interrupt cancels to stop the
// emulator; a private one otherwise. The image is made as NAME.BUILDING.img,
// renamed NAME.img when done and NAME.ERROR.img when it failed.
int create_master_image(Logger* logger, const std::string& disk_gb, const std::string& root_gb,
                        const std::filesystem::path& build_folder, const std::string& qemu_ram,
                        const std::optional<std::string>& image_fname, const GuestSeams& seams = {},
                        CancelEvent* cancel_event = nullptr, const MasterSource& source = {});

}  // namespace hotspot
