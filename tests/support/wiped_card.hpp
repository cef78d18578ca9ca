#pragma once

// What a wipe must leave on a card, read back with the system's own tools.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {

// blkid's low-level probe of a device, KEY=value per line.
inline std::map<std::string, std::string> probe_device(const std::string& device) {
    std::map<std::string, std::string> fields;
    for (const auto& line : run_checked({"blkid", "--probe", "--output", "export", device})) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return fields;
}

// Checks that the loop device `card` of `size` bytes holds one partition,
// from 1 MiB to the card's last whole MiB, with a FAT file system of that
// whole size that fsck.fat finds clean and that the desktop's probe calls
// vfat. Returns its version ("FAT16").
inline std::string expect_wiped_card(const std::string& card, std::uint64_t size) {
    const std::uint64_t mib = 1 << 20;
    // Afresh: partx --update can keep a stale partition beside a new one.
    subprocess_pretty_call({"partx", "--delete", card}, nullptr);
    run_checked({"partx", "--add", card});
    const auto table = run_checked({"sfdisk", "--dump", card});
    int partitions = 0;
    for (const auto& line : table) {
        partitions += line.starts_with(card + "p") ? 1 : 0;
    }
    EXPECT_EQ(partitions, 1) << ::testing::PrintToString(table);

    const std::string partition = card + "p1";
    auto fields = probe_device(partition);
    EXPECT_EQ(fields["PART_ENTRY_OFFSET"], "2048");
    const std::uint64_t end = size / mib * mib;
    EXPECT_EQ(fields["PART_ENTRY_SIZE"], std::to_string(end / 512 - 2048));
    EXPECT_EQ(fields["TYPE"], "vfat");
    std::string version = fields["VERSION"];
    const std::map<std::string, std::string> types = {
        {"FAT12", "0x1"}, {"FAT16", "0xe"}, {"FAT32", "0xc"}};
    EXPECT_TRUE(types.contains(version)) << version;
    if (types.contains(version)) {
        EXPECT_EQ(fields["PART_ENTRY_TYPE"], types.at(version));
    }
    // The file system fills the partition: its sector count (FAT16's 16-bit
    // field, else the 32-bit one) is the partition's, less what mkfs.fat
    // leaves over for FAT32's alignment (under 32 KiB).
    const std::string boot = read_bytes(card, mib, 512);
    std::uint64_t total =
        static_cast<unsigned char>(boot[19]) | (static_cast<unsigned char>(boot[20]) << 8);
    if (total == 0) {
        for (int i = 3; i >= 0; --i) {
            total = (total << 8) | static_cast<unsigned char>(boot[32 + i]);
        }
    }
    EXPECT_LE(total, end / 512 - 2048);
    EXPECT_GT(total + 64, end / 512 - 2048);

    SubprocessOptions quiet;
    quiet.stdout_mode = Output::capture;
    quiet.stderr_mode = Output::capture;
    Subprocess fsck({"fsck.vfat", "-n", partition}, quiet);
    std::string said;
    while (const auto line = fsck.read_line()) {
        said += *line + "\n";
    }
    EXPECT_EQ(fsck.wait(), 0) << said;
    EXPECT_NE(said.find("0 files"), std::string::npos) << said;

    // It takes a file and gives it back (mtools reads FAT as a desktop's
    // driver does; this machine's kernel has none to mount it with).
    const std::string drive = card + "@@1M";
    ScratchFolder scratch;
    const std::string file = scratch.write("hello.txt", "written after the wipe\n");
    run_checked({"mcopy", "-i", drive, file, "::hello.txt"});
    // (On a block device it also warns that it cannot read a geometry.)
    const auto read = run_checked({"mtype", "-i", drive, "::hello.txt"});
    EXPECT_TRUE(!read.empty() && read.back().ends_with("written after the wipe"))
        << ::testing::PrintToString(read);
    return version;
}

}  // namespace hotspot::testing
