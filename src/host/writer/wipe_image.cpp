/*
 * Builds the image that a wipe writes: the card's size becomes a partition layout, mkfs.fat
 * formats a sparse file at that partition's offset, and the boot sector it wrote is read back to
 * learn the FAT kind and where its records end. The file is then cut at that end, and the
 * partition table is put in its first sector. The table comes last because its type byte depends
 * on what mkfs.fat chose. A failure at any step throws and may leave a partial image file behind.
 */
#include "host/writer/wipe_image.hpp"

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "process/process.hpp"
#include "util/humanize.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kMiB = 1 << 20;

// Callers must keep at + width within the view, as indexing is unchecked. The bytes 00 02 give
// 0x0200 = 512; the unsigned cast keeps bytes above 0x7f from sign-extending.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Stores only the low `width` bytes and silently drops higher ones, so callers check the range
// first.
void put_little_endian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

}  // namespace

// A card of 10,000,000 bytes has 9 whole MiB, or 18432 sectors; less the first 2048, the partition
// gets 16384.
WipeLayout plan_wipe(std::uint64_t card_bytes) {
    // The partition ends on the card's last whole MiB, as it starts on one:
    // every card's erase blocks divide a MiB.
    const std::uint64_t whole = card_bytes / kMiB * kMiB;
    // This also keeps the unsigned subtraction below from wrapping.
    if (whole < 2 * kMiB) {
        throw WipeImageError(
            fmt::format("The card holds only {} bytes: too small for a partition after its "
                        "first MiB, so it cannot be the card you mean to wipe",
                        card_bytes));
    }
    WipeLayout layout;
    layout.sectors = whole / kSector - layout.start_sector;
    return layout;
}

FatRecords read_fat_records(std::string_view boot) {
    if (boot.size() < kSector || static_cast<unsigned char>(boot[510]) != 0x55 ||
        static_cast<unsigned char>(boot[511]) != 0xaa) {
        throw WipeImageError("no FAT boot sector where the file system was made");
    }
    // Multi-byte fields are little-endian. A zero in a 16-bit total or FAT size means that the
    // 32-bit field further on holds the value.
    const std::uint64_t bytes_per_sector = little_endian(boot, 11, 2);
    const std::uint64_t per_cluster = little_endian(boot, 13, 1);
    const std::uint64_t reserved = little_endian(boot, 14, 2);
    const std::uint64_t fats = little_endian(boot, 16, 1);
    const std::uint64_t root_entries = little_endian(boot, 17, 2);
    const std::uint64_t total16 = little_endian(boot, 19, 2);
    const std::uint64_t fat16_size = little_endian(boot, 22, 2);
    const std::uint64_t total = total16 != 0 ? total16 : little_endian(boot, 32, 4);
    const std::uint64_t fat_size = fat16_size != 0 ? fat16_size : little_endian(boot, 36, 4);
    // The first two are divisors below, so a zero must stop here.
    if (bytes_per_sector == 0 || per_cluster == 0 || fats == 0 || fat_size == 0) {
        throw WipeImageError("the FAT boot sector that was made is not one");
    }
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512. FAT32 has no
    // fixed root area, so its zero entries give 0.
    const std::uint64_t root_sectors =
        (root_entries * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const std::uint64_t data_start = reserved + fats * fat_size + root_sectors;
    // The kind is the count of clusters, whatever the sector says it is.
    const std::uint64_t clusters = (total - data_start) / per_cluster;
    FatRecords records;
    records.bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    std::uint64_t end = data_start;
    if (records.bits == 32) {
        // FAT32's root folder is a cluster of the data area.
        const std::uint64_t root_cluster = little_endian(boot, 44, 4);
        // Clusters are numbered from 2, so cluster n ends n - 1 clusters into the data area: root
        // cluster 2 adds one cluster.
        end += (root_cluster - 1) * per_cluster;
    }
    records.records_end = end * bytes_per_sector;
    // LBA types: the start and end are never read as cylinders.
    records.partition_type = records.bits == 12 ? 0x01 : records.bits == 16 ? 0x0e : 0x0c;
    return records;
}

std::string master_boot_record(const WipeLayout& layout, std::uint8_t type, std::uint32_t disk_id) {
    // Bytes not set below stay zero: the boot code, the partition's active flag and the other
    // three table entries.
    std::string sector(kSector, '\0');
    put_little_endian(sector, 440, 4, disk_id);
    const std::size_t entry = 446;
    // Cylinder/head/sector fields as for a disk past their reach.
    for (const std::size_t chs : {entry + 1, entry + 5}) {
        sector[chs] = static_cast<char>(0xfe);
        sector[chs + 1] = static_cast<char>(0xff);
        sector[chs + 2] = static_cast<char>(0xff);
    }
    sector[entry + 4] = static_cast<char>(type);
    put_little_endian(sector, entry + 8, 4, layout.start_sector);
    put_little_endian(sector, entry + 12, 4, layout.sectors);
    sector[510] = static_cast<char>(0x55);
    sector[511] = static_cast<char>(0xaa);
    return sector;
}

std::string make_wipe_image(const fs::path& image, std::uint64_t card_bytes,
                            const std::string& mkfs_fat, Logger* logger) {
    const WipeLayout layout = plan_wipe(card_bytes);
    // Start and length must fit the table's 32-bit sector fields. The sum is a multiple of 2048,
    // so a card of exactly 2 TiB is already refused.
    if (layout.start_sector + layout.sectors > 0xffffffffULL) {
        throw WipeImageError(
            fmt::format("The card holds {}: more than a DOS partition table can describe (2 TiB)",
                        human_readable_size(static_cast<double>(card_bytes))));
    }
    const std::uint64_t start = layout.start_sector * kSector;
    {
        std::ofstream create(image, std::ios::binary | std::ios::trunc);
        if (!create) {
            throw std::runtime_error(fmt::format("Unable to create {}", image.string()));
        }
    }
    // Sparse: the file system is made on a file the size of the card, whose
    // unwritten part takes no room and is cut off afterwards.
    fs::resize_file(image, start + layout.sectors * kSector);
    // The offset and hidden sector count are in sectors, but the size argument is in 1024-byte
    // blocks, hence the halving. It loses nothing, since the length is a whole number of MiB.
    subprocess_pretty_check_call(
        {mkfs_fat, fmt::format("--offset={}", layout.start_sector), "-h",
         std::to_string(layout.start_sector), image.string(), std::to_string(layout.sectors / 2)},
        logger);

    // Zero-filled, so a failed or short read leaves no 55 aa signature and read_fat_records()
    // throws.
    std::string boot(kSector, '\0');
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start));
        in.read(boot.data(), static_cast<std::streamsize>(boot.size()));
    }
    const FatRecords records = read_fat_records(boot);
    fs::resize_file(image, start + records.records_end);

    std::random_device random;
    const std::string mbr =
        master_boot_record(layout, records.partition_type, static_cast<std::uint32_t>(random()));
    // Opened with `in` as well as `out` to keep the file system already in the file; `out` alone
    // would truncate it. A failed open shows up in the flush check.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.write(mbr.data(), static_cast<std::streamsize>(mbr.size()));
    if (!out.flush()) {
        throw std::runtime_error(fmt::format("Unable to write {}", image.string()));
    }
    return fmt::format("FAT{}", records.bits);
}

}  // namespace hotspot
