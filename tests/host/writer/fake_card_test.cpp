// The stand-in counterfeit card, driven as the flasher drives a card: a loop
// device written and read with direct I/O.

#include "support/fake_card.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

using testing::FakeCard;
using testing::FakeCardMode;

constexpr std::uint64_t kMiB = 1 << 20;
// Direct I/O needs the offset, the length and the memory address aligned, so the transfers here
// are made in whole blocks of this size.
constexpr std::uint64_t kBlock = 4096;
// Exactly four times the real size, so when wrapping each real block answers at four addresses,
// and the last reported block falls on the last real one.
constexpr std::uint64_t kReported = 64 * kMiB;
constexpr std::uint64_t kReal = 16 * kMiB;
// 5255168, an offset inside the real size that is not on a MiB boundary.
constexpr std::uint64_t kX = 5 * kMiB + 3 * kBlock;

// A block device opened with O_DIRECT: no page cache of ours in the way.
class DirectDevice {
  public:
    // If the open fails the constructor throws and the destructor does not run, so an invalid
    // descriptor is never closed.
    explicit DirectDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_DIRECT)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), path);
        }
    }
    ~DirectDevice() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    DirectDevice(const DirectDevice&) = delete;
    DirectDevice& operator=(const DirectDevice&) = delete;

    // The bytes are copied because a std::string's memory need not be aligned. The length must be
    // a multiple of kBlock, and fdatasync makes an error of the device appear here and not in a
    // later read.
    void write(std::uint64_t offset, const std::string& bytes) {
        auto buffer = aligned(bytes.size());
        bytes.copy(buffer.get(), bytes.size());
        const auto n = ::pwrite(fd_, buffer.get(), bytes.size(), static_cast<off_t>(offset));
        if (n != static_cast<ssize_t>(bytes.size()) || ::fdatasync(fd_) != 0) {
            throw std::system_error(errno, std::generic_category(), "write");
        }
    }

    // The kernel falls back to writing zeros when the device has no zero-out
    // of its own, as here: the zeros then alias like any write.
    void zero_out(std::uint64_t offset, std::uint64_t length) {
        // The request takes a start and a length, both in bytes, not a start and an end.
        std::uint64_t range[2] = {offset, length};
        if (::ioctl(fd_, BLKZEROOUT, range) != 0) {
            throw std::system_error(errno, std::generic_category(), "BLKZEROOUT");
        }
    }

    std::string read(std::uint64_t offset, std::size_t size) {
        auto buffer = aligned(size);
        const auto n = ::pread(fd_, buffer.get(), size, static_cast<off_t>(offset));
        // A short read counts as a failure, so a caller gets the full size or an exception.
        if (n != static_cast<ssize_t>(size)) {
            throw std::system_error(errno, std::generic_category(), "read");
        }
        return {buffer.get(), size};
    }

    std::uint64_t size() const {
        std::uint64_t bytes = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
            throw std::system_error(errno, std::generic_category(), "BLKGETSIZE64");
        }
        return bytes;
    }

  private:
    // Memory from aligned_alloc has to go back through free, where unique_ptr's default would call
    // delete.
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    static std::unique_ptr<char, Free> aligned(std::size_t size) {
        return std::unique_ptr<char, Free>(static_cast<char*>(std::aligned_alloc(kBlock, size)));
    }

    int fd_;
};

// One 4 KiB block per letter, each letter its own bytes; '0' is a block of
// zeros.
std::string blocks(const std::string& letters) {
    std::string bytes;
    for (const char letter : letters) {
        // The letter is the seed, so the same letter must give the same bytes on each call: the
        // test builds the expected blocks anew instead of keeping what it wrote.
        bytes += letter == '0' ? std::string(kBlock, '\0')
                               : testing::random_bytes(kBlock, static_cast<unsigned>(letter));
    }
    return bytes;
}

// Serves writes and reads alike. The number of letters gives the length in blocks; for a zero-out
// only that number counts.
struct Access {
    std::uint64_t offset;
    std::string letters;
    bool zero_out = false;  // a write: BLKZEROOUT over as many blocks
};

// Each row: a fresh card (64 MiB reported, 16 MiB real), the writes in
// order, then what each read must find.
TEST(FakeCard, LosesOrAliasesWhatLiesPastItsRealSize) {
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "loop devices and mounts need root";
    }
    struct Case {
        const char* what;
        FakeCardMode mode;
        std::vector<Access> writes;
        std::vector<Access> reads;
    };
    // In the split row, "ab" starts one block before the real end: a stays in the last real block
    // and b wraps to offset 0, replacing p. Reading at 3 * kReal - kBlock finds "ab" again, as
    // that is the same place modulo kReal. In the matching drop row b is lost, so its address
    // reads zeros and offset 0 keeps p.
    const std::vector<Case> cases{
        {"wrap: real+X lands on X",
         FakeCardMode::wrap,
         {{kX, "p"}, {kReal + kX, "n"}},
         {{kX, "n"}, {kReal + kX, "n"}, {2 * kReal + kX, "n"}}},
        {"wrap: taken modulo the real size",
         FakeCardMode::wrap,
         {{kX, "p"}, {3 * kReal + kX, "n"}},
         {{kX, "n"}, {kReal + kX, "n"}}},
        {"wrap: the reported last block is the real last one",
         FakeCardMode::wrap,
         {{kReported - kBlock, "n"}},
         {{kReal - kBlock, "n"}}},
        {"wrap: a write across the real size is split",
         FakeCardMode::wrap,
         {{0, "p"}, {kReal - kBlock, "ab"}},
         {{kReal - kBlock, "ab"}, {0, "b"}, {kReal, "b"}, {3 * kReal - kBlock, "ab"}}},
        {"wrap: a zero-out past the real size zeroes its alias",
         FakeCardMode::wrap,
         {{kX, "pp"}, {kReal + kX, "00", true}},
         {{kX, "00"}}},
        {"drop: real+X reads zeros, X keeps its data",
         FakeCardMode::drop,
         {{kX, "p"}, {kReal + kX, "n"}},
         {{kX, "p"}, {kReal + kX, "0"}}},
        {"drop: a write across the real size keeps its first part",
         FakeCardMode::drop,
         {{0, "p"}, {kReal - kBlock, "ab"}},
         {{kReal - kBlock, "a0"}, {0, "p"}, {kReal, "0"}}},
    };
    testing::ScratchFolder scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new card for each row, so no row sees the writes of another. The device is declared
        // after it and therefore closes first.
        FakeCard card(scratch.path(), kReported, kReal, c.mode);
        DirectDevice device(card.path());
        // The card must claim the full 64 MiB, although only 16 MiB of it keep data.
        EXPECT_EQ(device.size(), kReported);
        for (const Access& write : c.writes) {
            if (write.zero_out) {
                device.zero_out(write.offset, write.letters.size() * kBlock);
            } else {
                device.write(write.offset, blocks(write.letters));
            }
        }
        for (const Access& read : c.reads) {
            // EXPECT_TRUE keeps a mismatch from printing whole binary blocks; the message names
            // the offset and the letters instead.
            EXPECT_TRUE(device.read(read.offset, read.letters.size() * kBlock) ==
                        blocks(read.letters))
                << "at " << read.offset << ", expected blocks " << read.letters;
        }
    }
}

}  // namespace
}  // namespace hotspot
