#pragma once

// What a wipe writes onto a card: the start of a disk the size of the card,
// holding a DOS partition table with one partition from 1 MiB to the card's
// last whole MiB and a new FAT file system in it, up to the end of that
// file system's own records (boot sectors, tables, root folder). The rest
// of the card is left as it is: the tables mark it free.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/logger.hpp"

namespace hotspot {

// A card that cannot take a wipe: too small for one partition after the
// first MiB.
class WipeImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The partition a wipe gives a card of `card_bytes`, in 512-byte sectors.
struct WipeLayout {
    std::uint64_t start_sector = 2048;
    std::uint64_t sectors = 0;
};

// Throws WipeImageError for a card of less than 2 MiB.
WipeLayout plan_wipe(std::uint64_t card_bytes);

// What a FAT boot sector says of its file system.
struct FatRecords {
    int bits = 0;                     // 12, 16 or 32, by its count of clusters
    std::uint64_t records_end = 0;    // bytes from the file system's start
    std::uint8_t partition_type = 0;  // its DOS partition type
};

// Reads a FAT boot sector (512 bytes at least). Throws WipeImageError when
// it is none.
FatRecords read_fat_records(std::string_view boot_sector);

// A 512-byte master boot record with one partition and no boot code.
std::string master_boot_record(const WipeLayout& layout, std::uint8_t type, std::uint32_t disk_id);

// Writes at `image` (a new file) what a wipe writes onto a card of
// `card_bytes`: the file system is made by mkfs.fat (`mkfs_fat`), which
// chooses FAT12, 16 or 32 for the size, and the partition's type follows
// it. Returns the file system's kind ("FAT32"). Throws WipeImageError for a
// card too small, CheckCallException when mkfs.fat fails.
std::string make_wipe_image(const std::filesystem::path& image, std::uint64_t card_bytes,
                            const std::string& mkfs_fat, Logger* logger);

}  // namespace hotspot
