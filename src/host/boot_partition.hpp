#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/logger.hpp"

// The image's boot partition (partition 1, FAT) seen from the host: the few
// small files the guest reads at its first boot are written into its root
// folder, and read back, without mounting it. Each host has its own way,
// chosen by platform() (boot_partition_ways.hpp); Linux uses mtools, which
// needs neither root nor the kernel's FAT driver. `logger` may be null.
namespace hotspot {

struct BootPartition {
    std::uint64_t offset = 0;  // bytes from the start of the image
    std::uint64_t size = 0;
    std::uint8_t type = 0;  // the partition table's type byte
    // The boot sector's volume label without its padding: "bootfs" on
    // current images, "boot" on old ones; empty when it has none.
    std::string label;
};

// What a FAT boot sector tells about its file system.
struct FatBootSector {
    bool fat32 = false;
    std::string label;
};

// Reads a 512-byte FAT boot sector; raises std::runtime_error saying what
// makes it none (no jump, sector or cluster size out of range, no FAT...).
FatBootSector parse_fat_boot_sector(std::string_view sector);

// Partition 1 of a raw image, checked to be FAT by its table type (0x0b,
// 0x0c, 0x0e, 0x06) and its boot sector. Anything else raises
// std::runtime_error "IMAGE has no FAT boot partition: is it a Raspberry Pi
// OS image? (WHY)"; a missing file raises "Image file not found: IMAGE".
BootPartition find_boot_partition(const std::filesystem::path& image);

// find_boot_partition(image).label.
std::string boot_partition_label(const std::filesystem::path& image);

// Names in the root folder mapped to their content.
using BootFiles = std::map<std::string, std::string>;

// Writes each file into the root folder, replacing a file of the same name
// (FAT names match whatever their case). A name that is not a plain file name
// raises std::invalid_argument; a failed tool raises CheckCallException.
// Contents are never logged.
void write_boot_files(const std::filesystem::path& image, const BootFiles& files, Logger* logger);

// The names of the files and folders in the root folder, as stored.
std::vector<std::string> list_boot_files(const std::filesystem::path& image, Logger* logger);

// The bytes of the root folder's file `name` (any case), or nothing when
// there is no such file.
std::optional<std::string> read_boot_file(const std::filesystem::path& image, std::string_view name,
                                          Logger* logger);

}  // namespace hotspot
