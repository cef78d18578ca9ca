/*
 * Finds the FAT boot partition inside a disk image file and writes, lists or reads the files in
 * its root folder. Each public call that touches the partition goes through find_boot_partition,
 * which reads the partition table in sector 0, picks partition 1 and has its first sector checked
 * as a FAT boot sector. The resulting byte offset and size are handed to put_file, get_file or
 * list_files, which pass them to the mtools functions on Linux and throw on other hosts. File
 * content crosses that border through temporary files. No state is kept between calls, so the
 * image is examined afresh each time.
 */
#include "host/boot_partition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "host/boot_partition_ways.hpp"
#include "host/partition_table.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

// The public functions find and check the partition, make the temporary
// files and pick the host's way (boot_partition_ways.hpp).
namespace hotspot {
namespace fs = std::filesystem;
using namespace boot_partition_ways;

namespace {

constexpr std::size_t kSectorSize = 512;
// FAT32 (CHS and LBA), FAT16 (LBA and over 32 MiB): what the images have
// used for their boot partition.
constexpr std::array<std::uint8_t, 4> kFatTypes = {0x0b, 0x0c, 0x0e, 0x06};

std::uint16_t little_endian_16(std::string_view bytes, std::size_t at) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended into the
    // high bits. Bytes 00 02 give 0x0200, that is 512.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

bool is_power_of_two(unsigned value) {
    // Zero has to be ruled out by itself, since 0 & anything is 0 and would pass the bit test.
    return value != 0 && (value & (value - 1)) == 0;
}

// `why` ends up in brackets inside the message, which is why the reasons passed here, and those
// thrown by parse_fat_boot_sector, are fragments such as "its boot sector is cut short".
[[noreturn]] void no_boot_partition(const fs::path& image, std::string_view why) {
    throw std::runtime_error(fmt::format(
        "{} has no FAT boot partition: is it a Raspberry Pi OS image? ({})", image.string(), why));
}

std::string read_sector(const fs::path& image, std::uint64_t offset) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string sector(kSectorSize, '\0');
    // A file that did not open, a failed seek and a file ending before a full sector all leave the
    // stream failed, so this one test covers them.
    if (!in.read(sector.data(), static_cast<std::streamsize>(sector.size()))) {
        throw std::runtime_error(fmt::format("cannot read byte {} of {}", offset, image.string()));
    }
    return sector;
}

// FAT looks names up without regard to case, so "Config.TXT" and "config.txt" are one file. Only
// ASCII letters are folded; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// A name the root folder can hold as it is: FAT forbids these characters,
// and a slash or a drive colon would lead elsewhere.
void check_file_name(const std::string& name) {
    constexpr std::string_view forbidden = "\"*/:<>?\\|";
    // Without the cast, the bytes of a UTF-8 name could be negative chars and count as control
    // characters.
    const bool control = std::ranges::any_of(
        name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || control ||
        name.find_first_of(forbidden) != std::string::npos) {
        throw std::invalid_argument(fmt::format(
            "`{}` is no file name for the boot partition: 1 to 255 characters, none of {} nor a "
            "control character",
            name, forbidden));
    }
}

[[noreturn]] void no_way() {
    throw std::logic_error(fmt::format("The boot partition is not reached on the {} host yet",
                                       platform_name(platform())));
}

void put_file(const fs::path& image, const BootPartition& partition, const std::string& name,
              const fs::path& source, Logger* logger) {
    if (platform() != Platform::on_linux) {
        no_way();
    }
    mtools_put(image, partition, name, source, logger);
}

void get_file(const fs::path& image, const BootPartition& partition, const std::string& name,
              const fs::path& destination, Logger* logger) {
    if (platform() != Platform::on_linux) {
        no_way();
    }
    mtools_get(image, partition, name, destination, logger);
}

std::vector<std::string> list_files(const fs::path& image, const BootPartition& partition,
                                    Logger* logger) {
    if (platform() != Platform::on_linux) {
        no_way();
    }
    return mtools_list(image, partition, logger);
}

}  // namespace

FatBootSector parse_fat_boot_sector(std::string_view sector) {
    // The checks below index up to byte 511, so this must come first.
    if (sector.size() < kSectorSize) {
        throw std::runtime_error("its boot sector is cut short");
    }
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(sector[at]); };
    // A short jump (0xeb) has a one-byte distance and is padded with a no-op, 0x90; a near jump
    // (0xe9) uses both following bytes, so nothing more can be checked.
    if (!(byte(0) == 0xeb && byte(2) == 0x90) && byte(0) != 0xe9) {
        throw std::runtime_error("its first sector starts with no jump to boot code");
    }
    const unsigned bytes_per_sector = little_endian_16(sector, 11);
    if (!is_power_of_two(bytes_per_sector) || bytes_per_sector < 512 || bytes_per_sector > 4096) {
        throw std::runtime_error(
            fmt::format("its boot sector gives {} bytes per sector", bytes_per_sector));
    }
    if (!is_power_of_two(byte(13))) {
        throw std::runtime_error(
            fmt::format("its boot sector gives {} sectors per cluster", byte(13)));
    }
    if (little_endian_16(sector, 14) == 0 || byte(16) == 0) {
        throw std::runtime_error("its boot sector gives no reserved sector or no FAT");
    }
    if (byte(510) != 0x55 || byte(511) != 0xaa) {
        throw std::runtime_error("its boot sector has no boot signature");
    }
    // FAT32 keeps no root folder entries in the header and its own FAT size
    // field; its extended header, with the label, lies further on.
    const bool fat32 = little_endian_16(sector, 17) == 0 && little_endian_16(sector, 22) == 0;
    // The signature 0x29 then lies at byte 66 on FAT32 and 38 otherwise, and the 11-byte label
    // starts at 71 or 43.
    const std::size_t extended = fat32 ? 64 : 36;
    std::string label;
    if (byte(extended + 2) == 0x29) {
        label = std::string(trim_right(sector.substr(extended + 7, 11), " "));
        // Formatting tools write this text when no label was given, so it counts as none.
        if (label == "NO NAME") {
            label.clear();
        }
    }
    return {fat32, label};
}

BootPartition find_boot_partition(const fs::path& image) {
    // Tested ahead of the table, so that a wrong path is not reported as an image without a boot
    // partition.
    if (!fs::is_regular_file(image)) {
        throw std::runtime_error("Image file not found: " + image.string());
    }
    std::vector<PartitionEntry> entries;
    try {
        entries = parse_partition_table(read_sector(image, 0));
    } catch (const std::runtime_error& e) {
        no_boot_partition(image, e.what());
    }
    // Looked up by its number, not by its position in the list.
    const auto first = std::ranges::find(entries, 1, &PartitionEntry::number);
    if (first == entries.end()) {
        no_boot_partition(image, "its partition table has no partition 1");
    }
    if (std::ranges::find(kFatTypes, first->type) == kFatTypes.end()) {
        no_boot_partition(image, fmt::format("partition 1 is of type {:#04x}", first->type));
    }
    // Catches an image that was cut short, before anything is written by its table. A partition
    // ending exactly at the end of the file passes.
    if (first->end_byte() > fs::file_size(image)) {
        no_boot_partition(image,
                          fmt::format("partition 1 ends at byte {}, past the end of the file",
                                      first->end_byte()));
    }
    // The table counts in 512-byte units, whatever sector size the boot sector gives: start sector
    // 8192 is byte 4194304.
    const std::uint64_t offset = first->start_sector * kSectorSize;
    FatBootSector boot;
    try {
        boot = parse_fat_boot_sector(read_sector(image, offset));
    } catch (const std::runtime_error& e) {
        no_boot_partition(image, fmt::format("partition 1 is not FAT: {}", e.what()));
    }
    return {offset, first->sectors * kSectorSize, first->type, boot.label};
}

std::string boot_partition_label(const fs::path& image) {
    return find_boot_partition(image).label;
}

void write_boot_files(const fs::path& image, const BootFiles& files, Logger* logger) {
    // All names are checked before the image is opened, and all folder clashes before the first
    // copy, so either refusal leaves the image unchanged. A copy that fails later does not undo
    // the ones before it.
    for (const auto& [name, content] : files) {
        check_file_name(name);
    }
    const BootPartition partition = find_boot_partition(image);
    // A copy onto a folder's name would land inside that folder.
    for (const auto& entry : list_files(image, partition, logger)) {
        for (const auto& [name, content] : files) {
            // A listed folder ends in a slash, which is cut off for the comparison: "overlays/"
            // clashes with a file to be called "Overlays".
            if (entry.ends_with('/') && same_name(entry.substr(0, entry.size() - 1), name)) {
                throw std::runtime_error(fmt::format(
                    "The boot partition of {} holds a folder named {}", image.string(), name));
            }
        }
    }
    for (const auto& [name, content] : files) {
        log_std(logger, fmt::format("writing {} ({} bytes) into the boot partition of {}", name,
                                    content.size(), image.string()));
        const TempFile source(content);
        put_file(image, partition, name, source.path(), logger);
    }
}

std::vector<std::string> list_boot_files(const fs::path& image, Logger* logger) {
    return list_files(image, find_boot_partition(image), logger);
}

std::optional<std::string> read_boot_file(const fs::path& image, std::string_view name,
                                          Logger* logger) {
    check_file_name(std::string(name));
    const BootPartition partition = find_boot_partition(image);
    const auto entries = list_files(image, partition, logger);
    const auto found = std::ranges::find_if(
        entries, [&](const std::string& entry) { return same_name(entry, name); });
    // A folder of that name also counts as absent: its entry keeps the slash, which
    // check_file_name does not allow in `name`.
    if (found == entries.end()) {
        return std::nullopt;
    }
    const TempFile destination("");
    // Asks for the name as the listing spells it, which may differ in case from `name`.
    get_file(image, partition, *found, destination.path(), logger);
    std::ifstream in(destination.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // Tests `in`, not `content`: inserting an empty buffer sets the fail bit of `content`, yet an
    // empty boot file is valid and gives an empty string.
    if (!in) {
        throw std::runtime_error("Cannot read " + destination.path().string());
    }
    return content.str();
}

}  // namespace hotspot
