// The finished image's partition table read from its first sector, checked
// against the file's size: tables written by the real sfdisk on sparse files.

#include "host/partition_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "process/subprocess.hpp"
#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kMiB = 1048576;

// An image of `size` bytes partitioned by sfdisk from `script`.
fs::path partitioned_image(const ScratchFolder& scratch, std::uint64_t size,
                           const std::string& script) {
    fs::path image = scratch.path() / "disk.img";
    make_sparse_file(image, size);
    SubprocessOptions options;
    // sfdisk reads its partition script from standard input; its output is discarded, so a failure
    // shows in the exit status alone.
    options.stdin_pipe = true;
    options.stdout_mode = Output::discard;
    options.stderr_mode = Output::discard;
    Subprocess sfdisk({"sfdisk", "--quiet", image.string()}, options);
    sfdisk.write_stdin(script);
    // sfdisk reads up to the end of its input, so the pipe has to be closed before waiting;
    // otherwise both sides would wait for each other.
    sfdisk.close_stdin();
    if (sfdisk.wait() != 0) {
        throw std::runtime_error("sfdisk failed");
    }
    return image;
}

TEST(PartitionTable, ReadsThePrimaryEntriesSfdiskWrote) {
    const ScratchFolder scratch;
    const auto image = partitioned_image(
        scratch, 64 * kMiB,
        "label: dos\nstart=2048, size=8192, type=c\nstart=10240, size=20480, type=83\n"
        "start=30721, size=90000, type=7\n");
    // The entries keep their number, type byte, start and length in sectors, so type=c reads back
    // as 0x0c. The image has 131072 sectors and the last partition ends at 30721 + 90000 = 120721,
    // inside it.
    EXPECT_THAT(read_partition_table(image), ElementsAre(PartitionEntry{1, 0x0c, 2048, 8192},
                                                         PartitionEntry{2, 0x83, 10240, 20480},
                                                         PartitionEntry{3, 0x07, 30721, 90000}));
    EXPECT_NO_THROW(ensure_partitions_inside(image));
}

TEST(PartitionTable, APartitionPastTheEndOfTheFileFailsNamingIt) {
    const ScratchFolder scratch;
    // The second partition has no size, so sfdisk extends it to the end of the image, byte
    // 67108864. After the cut to 33554432 bytes it reaches 32 MiB too far, while partition 1 ends
    // at (2048 + 8192) * 512 = 5242880 and must not be named.
    const auto image = partitioned_image(
        scratch, 64 * kMiB, "label: dos\nstart=2048, size=8192, type=c\nstart=10240, type=7\n");
    EXPECT_NO_THROW(ensure_partitions_inside(image));
    // Cut as a shrink without moving the partition's end would leave it.
    fs::resize_file(image, 32 * kMiB);
    try {
        ensure_partitions_inside(image);
        FAIL() << "a partition past the end was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("partition 2 ends at byte 67108864 (32 MiB past the end)"));
        EXPECT_THAT(e.what(), Not(HasSubstr("partition 1")));
    }
}

TEST(PartitionTable, ASectorWithoutBootSignatureIsNoTable) {
    // A full sector of zeros lacks the signature, and a text shorter than a sector has no place
    // for one; both are errors and not an empty table.
    EXPECT_THROW(parse_partition_table(std::string(512, '\0')), std::runtime_error);
    EXPECT_THROW(parse_partition_table("short"), std::runtime_error);
}

}  // namespace
}  // namespace hotspot::testing
