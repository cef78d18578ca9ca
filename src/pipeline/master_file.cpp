/*
 * Decides whether a file can serve as a master image and, if so, returns its image size and root
 * partition size. It reads the first sector, parses the partition table and checks that partitions
 * 2 and 3 lie where a build would look for them. Problems found on the way are raised as
 * NotAMasterImage with a reason for the user.
 */
#include "pipeline/master_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "archive/image_file.hpp"
#include "host/mount.hpp"
#include "host/partition_table.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

constexpr std::uint64_t kSector = 512;

// Searches by the entry's own number, not its place in the table, and returns a copy, or nothing
// when the number is absent.
std::optional<PartitionEntry> partition(const std::vector<PartitionEntry>& table, int number) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const PartitionEntry& entry) {
        return entry.number == number;
    });
    return it == table.end() ? std::nullopt : std::optional(*it);
}

// Why the table does not fit a build, or nothing when it does.
std::optional<std::string> layout_fault(const std::vector<PartitionEntry>& table,
                                        std::uint64_t size, std::uint64_t& root_size) {
    const auto root = partition(table, 2);
    const auto data = partition(table, 3);
    if (!root) {
        return "its partition table has no root partition 2";
    }
    if (!data) {
        return "its partition table has no data partition 3";
    }
    // A start below 2 is refused first, because the subtraction that follows would give a root
    // size of zero or wrap around. A root partition ending exactly where the data begins is fine.
    if (data->start_sector < 2 || root->end_byte() > data->start_sector * kSector) {
        return fmt::format(
            "its root partition 2 ends at sector {}, past the start of data "
            "partition 3 (sector {})",
            root->start_sector + root->sectors, data->start_sector);
    }
    // The data partition starts one sector after the root partition size,
    // rounded up to the alignment: its start gives that size back.
    root_size = (data->start_sector - 1) * kSector;
    PartitionRange expected;
    try {
        expected = get_start_offset(root_size, size);
    } catch (const std::invalid_argument&) {
        return fmt::format("its {} bytes leave no room for a data partition after {} bytes", size,
                           root_size);
    }
    // Round trip: a data start at sector 129 gives a root size of 128 * 512 = 65536 bytes, and the
    // builds' own calculation must lead from there back to sector 129.
    if (expected.offset != data->start_sector * kSector) {
        return fmt::format(
            "its data partition 3 starts at sector {}, where builds look for it "
            "at sector {} (one past a multiple of 128)",
            data->start_sector, expected.offset / kSector);
    }
    for (const auto& entry : {*root, *data}) {
        // Ending exactly at the image's size is allowed, as end_byte() is compared as an exclusive
        // end.
        if (entry.end_byte() > size) {
            return fmt::format("its partition {} ends at byte {}, past the image's end ({})",
                               entry.number, entry.end_byte(), size);
        }
    }
    return std::nullopt;
}

}  // namespace

MasterFacts check_master_file(const fs::path& fpath, const std::string& member_hint) {
    if (!is_image_file(fpath.filename().string())) {
        throw NotAMasterImage(not_an_image_message(fpath));
    }
    const auto refuse = [&](const std::string& reason) {
        return NotAMasterImage(fmt::format("{} is not a master image: {}", fpath.string(), reason));
    };
    MasterFacts facts;
    std::string head;
    try {
        facts.image_size = image_size(fpath, member_hint);
        // One sector is enough, since a DOS partition table lies within the first 512 bytes of a
        // disk.
        head = read_image_head(fpath, member_hint, kSector);
    } catch (const ImageFileError& e) {
        throw NotAMasterImage(e.what());
    } catch (const std::runtime_error& e) {
        throw refuse(e.what());
    }
    std::vector<PartitionEntry> table;
    try {
        table = parse_partition_table(head);
    } catch (const std::runtime_error&) {
        throw refuse("it holds no DOS partition table");
    }
    // Also fills facts.root_partition_size through the reference; that value is returned only when
    // no fault is found.
    if (const auto fault = layout_fault(table, facts.image_size, facts.root_partition_size)) {
        throw refuse(*fault);
    }
    return facts;
}

}  // namespace hotspot
