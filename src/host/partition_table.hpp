#pragma once

// The DOS partition table of a raw disk image, read from its first sector:
// enough to prove that every partition lies inside the file before the
// image is called finished.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace hotspot {

struct PartitionEntry {
    int number = 0;  // 1 to 4, as the table numbers them
    std::uint8_t type = 0;
    std::uint64_t start_sector = 0;  // 512-byte sectors
    std::uint64_t sectors = 0;
    std::uint64_t end_byte() const { return (start_sector + sectors) * 512; }
    bool operator==(const PartitionEntry&) const = default;
};

// The used primary entries of a 512-byte master boot record. Raises
// std::runtime_error when the sector carries no boot signature.
std::vector<PartitionEntry> parse_partition_table(std::string_view sector);

// The primary partitions of an image file.
std::vector<PartitionEntry> read_partition_table(const std::filesystem::path& image);

// Raises std::runtime_error naming every partition that ends past the end of
// the image file: such an image does not fit the card it is sized for.
void ensure_partitions_inside(const std::filesystem::path& image);

}  // namespace hotspot
