/*
 * Checks that a file written through SparseFile reads back exactly as written while its runs of
 * zeros take no room on disk. Each case is a list of calls, replayed on the writer and at the same
 * time on a plain string, which then serves as the reference for size, content and allocation.
 * Further tests cover the refusal to open an existing file as new, and the zero scan on its own,
 * which needs no file system with holes.
 */
#include "archive/sparse_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/allocation.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::allocated_bytes;
using testing::keeps_holes;
using testing::ScratchFolder;
using testing::sparse_room;

constexpr std::size_t kBlock = SparseFile::block_size;

std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One call on the writer: bytes to write, or a run known to be zeros.
struct Piece {
    std::string bytes;
    // Above zero, this selects write_zeros and the bytes are ignored; at zero, the bytes go to
    // write.
    std::uint64_t zeros = 0;
};

Piece data(std::size_t size, char byte = 'd') {
    return {std::string(size, byte)};
}
// Hands the zeros over as ordinary bytes, so the writer has to discover them itself, unlike with
// zeros_skipped, which only tells their number.
Piece zeros_written(std::size_t size) {
    return {std::string(size, '\0')};
}
Piece zeros_skipped(std::uint64_t size) {
    return {"", size};
}

// Works on its own copy, so the caller's string stays as it was; at must be below the size.
std::string with_byte_at(std::string bytes, std::size_t at, char byte) {
    bytes[at] = byte;
    return bytes;
}

// Pieces of `bytes`, `size` bytes each (the last one shorter).
std::vector<Piece> cut(const std::string& bytes, std::size_t size) {
    std::vector<Piece> pieces;
    // A size of zero would never advance; empty bytes give no pieces.
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        pieces.push_back({bytes.substr(at, size)});
    }
    return pieces;
}

class SparseFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bounds below hold only where the file system keeps holes.
        if (!keeps_holes(scratch_.path())) {
            GTEST_SKIP() << scratch_.path() << " is on a file system without holes";
        }
    }

    ScratchFolder scratch_;
};

TEST_F(SparseFileTest, ReadsAsWrittenAndAllocatesOnlyTheBlocksOfData) {
    // The tail ends 904 bytes into a block, so the file's length is no multiple of the block size
    // and its end is a hole.
    const std::string block_then_tail = data(kBlock).bytes + std::string(2 * kBlock + 904, '\0');
    const std::string split_run =
        std::string(kBlock + 1000, '\0') + std::string(100, 'x') + std::string(2 * kBlock, '\0');
    struct Case {
        std::string name;
        std::vector<Piece> pieces;
        bool existing = false;  // the file holds other bytes beforehand
    };
    // In the skipped case the data falls into two blocks only: bytes 0 to 9, then 10 to 19 of the
    // sixth block, for a size of five blocks and 27 bytes. Cutting split_run every 3000 bytes
    // makes calls end inside blocks: with blocks of 4096 bytes, the second block gets its bytes
    // from the second and third calls.
    const std::vector<Case> cases = {
        {"all zeros", {zeros_written(3 * kBlock)}},
        {"zeros at the start", {zeros_written(2 * kBlock), data(kBlock)}},
        {"zeros at the end, past a whole block", {{block_then_tail}}},
        {"zeros in the middle", {data(kBlock), zeros_written(3 * kBlock), data(kBlock, 'e')}},
        {"runs skipped unseen", {data(10), zeros_skipped(5 * kBlock), data(10), zeros_skipped(7)}},
        {"blocks split between calls", cut(split_run, 3000)},
        {"data at the last byte only",
         {{with_byte_at(std::string(3 * kBlock, '\0'), 3 * kBlock - 1, '\x01')}}},
        {"data at an unaligned place in one call",
         {{with_byte_at(std::string(4 * kBlock, '\0'), kBlock + 17, 'z')}}},
        {"an existing file replaced", {zeros_written(2 * kBlock), data(10)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = scratch_.path() / "out";
        fs::remove(file);
        if (c.existing) {
            // Longer than the new content and without a zero byte, so anything that survives the
            // replacement shows in the size, the bytes or the room taken.
            std::ofstream(file, std::ios::binary) << std::string(5 * kBlock, '\xff');
        }
        std::string expected;
        {
            SparseFile out(file, SparseFile::Open::replace);
            for (const auto& piece : c.pieces) {
                if (piece.zeros > 0) {
                    out.write_zeros(piece.zeros);
                    expected.append(piece.zeros, '\0');
                } else {
                    out.write(piece.bytes.data(), piece.bytes.size());
                    expected += piece.bytes;
                }
            }
            // Asked before closing: the size must already count zeros that were skipped, even at
            // the end.
            EXPECT_EQ(out.size(), expected.size());
            // Closed before the checks on disk, which need the final length even when the file
            // ends in a hole.
            out.close();
        }
        EXPECT_EQ(fs::file_size(file), expected.size());
        EXPECT_TRUE(read_file(file) == expected);
        EXPECT_LE(allocated_bytes(file), sparse_room(expected));
    }
}

TEST_F(SparseFileTest, ANewFileNeverTakesTheNameOfAnExistingOne) {
    const std::string existing = scratch_.write("taken", "kept");
    try {
        // The constructor itself must throw, before the file's content can be touched.
        SparseFile out(existing, SparseFile::Open::create_new);
        FAIL() << "an existing file was opened as new";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(existing), "kept");
}

TEST(AllZeros, LooksAtEveryByte) {
    // Sizes around the eight-word step, with one byte set at each place.
    for (const std::size_t size : {0UL, 1UL, 7UL, 63UL, 64UL, 65UL, 200UL}) {
        // 200 bytes are three steps of 64 and 8 left over, so the remainder is tried too. With
        // size 0 the inner loop does not run, and an empty range counts as all zeros.
        const std::string zeros(size, '\0');
        EXPECT_TRUE(all_zeros(zeros.data(), size)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            EXPECT_FALSE(all_zeros(with_byte_at(zeros, at, '\x80').data(), size))
                << size << " " << at;
        }
    }
}

}  // namespace
}  // namespace hotspot
