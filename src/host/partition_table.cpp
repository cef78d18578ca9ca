/*
 * Checks that the primary partitions of a raw disk image end within its file. The check reads the
 * first sector, has it decoded into the used entries and compares each entry's end with the file
 * size. Decoding works on bytes in memory alone, and the file reader adds the image's path to its
 * errors.
 */
#include "host/partition_table.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "util/humanize.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSectorSize = 512;
// Four entries of 16 bytes from 446 on end at 510, where the two signature bytes begin.
constexpr std::size_t kTableOffset = 446;
constexpr std::size_t kEntrySize = 16;

// The caller ensures that four bytes exist from `at` on. Bytes 00 08 00 00 give 2048. Without the
// cast to unsigned char, a byte from 0x80 up could be sign-extended and set the higher bits as
// well.
std::uint32_t little_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

}  // namespace

std::vector<PartitionEntry> parse_partition_table(std::string_view sector) {
    // The length is tested first, so bytes 510 and 511 exist when they are read.
    if (sector.size() < kSectorSize || static_cast<unsigned char>(sector[510]) != 0x55 ||
        static_cast<unsigned char>(sector[511]) != 0xAA) {
        throw std::runtime_error("no DOS partition table (boot signature missing)");
    }
    std::vector<PartitionEntry> entries;
    for (int number = 1; number <= 4; ++number) {
        const std::size_t at = kTableOffset + kEntrySize * static_cast<std::size_t>(number - 1);
        PartitionEntry entry;
        entry.number = number;
        entry.type = static_cast<std::uint8_t>(sector[at + 4]);
        entry.start_sector = little_endian_32(sector, at + 8);
        entry.sectors = little_endian_32(sector, at + 12);
        // Unused slots are left out but numbers still follow the table: with slots 1 and 3 in use,
        // the entries are numbered 1 and 3.
        if (entry.type != 0 && entry.sectors != 0) {
            entries.push_back(entry);
        }
    }
    return entries;
}

std::vector<PartitionEntry> read_partition_table(const fs::path& image) {
    std::ifstream in(image, std::ios::binary);
    std::string sector(kSectorSize, '\0');
    // Fails for an image that cannot be opened and also for one shorter than a sector.
    if (!in.read(sector.data(), static_cast<std::streamsize>(sector.size()))) {
        throw std::runtime_error(
            fmt::format("cannot read the partition table of {}", image.string()));
    }
    try {
        return parse_partition_table(sector);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("{}: {}", image.string(), e.what()));
    }
}

void ensure_partitions_inside(const fs::path& image) {
    const std::uint64_t size = fs::file_size(image);
    std::string outside;
    for (const auto& entry : read_partition_table(image)) {
        // An end equal to the file size still fits. Start 2048 with 204800 sectors ends at byte
        // 206848 * 512 = 105906176.
        if (entry.end_byte() > size) {
            outside += fmt::format(
                "{}partition {} ends at byte {} ({} past the end)", outside.empty() ? "" : ", ",
                entry.number, entry.end_byte(),
                human_readable_size(static_cast<double>(entry.end_byte() - size), true));
        }
    }
    if (!outside.empty()) {
        throw std::runtime_error(
            fmt::format("{} holds {} bytes but its {}: it would not fit its card", image.string(),
                        size, outside));
    }
}

}  // namespace hotspot
