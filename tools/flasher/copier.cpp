#include "copier.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hotspot::flasher {
namespace {

constexpr std::uint64_t kFlushEvery = 64 << 20;
// Zeroing goes in steps, so that progress moves and a stop is seen on a
// device that carries it out by writing.
constexpr std::uint64_t kZeroStep = 256 << 20;

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
    // Integer division drops the remainder: 1000 in steps of 512 gives 1511 / 512 = 2, so 1024.
    // The step must not be 0.
    return (value + step - 1) / step * step;
}

}  // namespace

void pwrite_all(int fd, const char* data, std::size_t length, std::uint64_t offset,
                const std::string& path) {
    // pwrite may take only part of the data, so the loop goes on from where it stopped.
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 counts as a full target; retrying it could loop forever.
        if (n <= 0) {
            throw FlashError(fmt::format("Cannot write to {} at byte {}: {}", path, offset,
                                         n < 0 ? std::strerror(errno) : "no space left"));
        }
        data += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Reads up to `length` bytes; fewer only at the end of the file or device.
std::size_t pread_all(int fd, char* data, std::size_t length, std::uint64_t offset,
                      const std::string& path) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw FlashError(fmt::format("Cannot read {} at byte {}: {}", path, offset + done,
                                         std::strerror(errno)));
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Copier::Copier(int image_fd, Target& target, DigestTable& written, const std::atomic<bool>& stop)
    : image_fd_(image_fd), target_(target), written_(written), stop_(stop) {}

void Copier::check_stop() const {
    if (stop_.load()) {
        throw Interrupted();
    }
}

// Direct I/O takes whole blocks: the unaligned end of an image goes through
// the buffered descriptor and reaches the target with the next flush.
void Copier::put(std::uint64_t offset, const char* data, std::size_t length) {
    const std::size_t alignment = target_.alignment();
    // With direct I/O and 512-byte blocks, 1000 bytes split into 512 direct and 488 buffered.
    // Without direct I/O the whole length goes out in the first call.
    const std::size_t aligned = target_.direct() ? length / alignment * alignment : length;
    pwrite_all(target_.direct_fd(), data, aligned, offset, target_.path());
    if (aligned < length) {
        pwrite_all(target_.buffered_fd(), data + aligned, length - aligned, offset + aligned,
                   target_.path());
    }
}

// Direct reads take whole blocks too; the buffers hold a whole chunk, a
// multiple of any block size, so rounding the last piece up always fits.
std::size_t Copier::get(std::uint64_t offset, char* data, std::size_t length) {
    const std::size_t wanted =
        target_.direct() ? static_cast<std::size_t>(round_up(length, target_.alignment())) : length;
    // Cuts off the padding read by the rounding. A result below `length` means that the target
    // ended early.
    return std::min(length, pread_all(target_.direct_fd(), data, wanted, offset, target_.path()));
}

void Copier::put_chunk(std::uint64_t offset, const char* data, std::size_t length) {
    check_stop();
    put(offset, data, length);
    if (since_flush_.fetch_add(length) + length >= kFlushEvery) {
        since_flush_.store(0);
        target_.sync();
    }
}

void Copier::write(Range range, const OnProgress& on_progress) {
    const auto errors =
        Fanout({range}, 1, target_.alignment())
            .run(
                [&](Chunk& chunk) {
                    check_stop();
                    chunk.valid =
                        pread_all(image_fd_, chunk.data, chunk.length, chunk.offset, "the image");
                    if (chunk.valid < chunk.length) {
                        throw FlashError(
                            "The image ended before its size: was it changed "
                            "meanwhile?");
                    }
                    written_.put(chunk.offset, chunk.length, digest_of(chunk.data, chunk.length));
                },
                [&](std::size_t, const Chunk& chunk) {
                    put_chunk(chunk.offset, chunk.data, chunk.length);
                    on_progress(chunk.length);
                });
    if (errors.at(0)) {
        std::rethrow_exception(errors[0]);
    }
    target_.sync();
}

void Copier::zero(Range range, const OnProgress& on_progress) {
    Buffer zeros = aligned_buffer(target_.alignment());
    std::memset(zeros.get(), 0, kChunk);
    for (std::uint64_t offset = range.begin; offset < range.end; offset += kChunk) {
        check_stop();
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, range.end - offset));
        put(offset, zeros.get(), length);
        on_progress(length);
    }
    target_.sync();
}

// The device's own zero-out where it has one; else BLKZEROOUT, with which
// the kernel writes the zeros itself. Either way the range reads as zeros on
// the kernel's guarantee, unlike after a discard. A file gets a hole.
bool Copier::device_zero_out(Range range) {
    if (target_.zero_natively(range.begin, range.size())) {
        return true;
    }
    if (!target_.is_block_device()) {
        return false;
    }
    std::uint64_t span[2] = {range.begin, range.size()};
    return ::ioctl(target_.direct_fd(), BLKZEROOUT, span) == 0;
}

void Copier::zero_out(Range range, const OnProgress& on_progress) {
    const std::uint64_t block = target_.alignment();
    // Only whole blocks go to the device; the rest (never more than a
    // block at each end) is written.
    const Range whole{round_up(range.begin, block), range.end / block * block};
    if (whole.begin >= whole.end) {
        zero(range, on_progress);
        return;
    }
    if (range.begin < whole.begin) {
        zero({range.begin, whole.begin}, on_progress);
    }
    for (std::uint64_t at = whole.begin; at < whole.end; at += kZeroStep) {
        check_stop();
        const Range step{at, std::min(whole.end, at + kZeroStep)};
        if (!device_zero_out(step)) {
            zero(step, on_progress);
        } else {
            on_progress(step.size());
        }
    }
    if (whole.end < range.end) {
        zero({whole.end, range.end}, on_progress);
    }
}

// The exact offset of a chunk that does not match its digest, from the
// image itself; the read back's end when it came up short.
std::uint64_t Copier::first_difference(const Chunk& chunk) {
    Buffer expected = aligned_buffer(4096);
    const std::size_t got =
        pread_all(image_fd_, expected.get(), chunk.length, chunk.offset, "the image");
    const std::size_t compared = std::min(got, chunk.valid);
    const auto at = std::mismatch(chunk.data, chunk.data + compared, expected.get());
    if (at.first == chunk.data + chunk.length && got == chunk.length) {
        throw FlashError("The image changed while it was being written");
    }
    return chunk.offset + static_cast<std::uint64_t>(at.first - chunk.data);
}

std::optional<std::uint64_t> Copier::verify(const std::vector<Range>& ranges,
                                            const OnProgress& on_progress) {
    if (!target_.direct()) {
        target_.drop_cache();
    }
    // Thrown by the checking side to end the read back at the first difference.
    struct Mismatch {
        std::uint64_t offset;
    };
    const auto errors =
        Fanout(ranges, 1, target_.alignment())
            .run(
                [&](Chunk& chunk) {
                    check_stop();
                    chunk.valid = get(chunk.offset, chunk.data, chunk.length);
                },
                [&](std::size_t, const Chunk& chunk) {
                    check_stop();
                    const auto expected = written_.get(chunk.offset, chunk.length);
                    if (!expected) {
                        throw FlashError(fmt::format("Nothing was written at byte {} of {}",
                                                     chunk.offset, target_.path()));
                    }
                    if (chunk.valid < chunk.length ||
                        digest_of(chunk.data, chunk.length) != *expected) {
                        throw Mismatch{first_difference(chunk)};
                    }
                    on_progress(chunk.length);
                });
    if (errors.at(0)) {
        try {
            std::rethrow_exception(errors[0]);
        } catch (const Mismatch& found) {
            return found.offset;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Copier::verify_zeros(const std::vector<std::uint64_t>& offsets) {
    const std::size_t block = target_.alignment();
    Buffer data = aligned_buffer(block);
    for (const std::uint64_t offset : offsets) {
        check_stop();
        const std::size_t got = get(offset, data.get(), block);
        const char* begin = data.get();
        const char* end = begin + got;
        const char* nonzero = std::find_if(begin, end, [](char c) { return c != 0; });
        if (got < block || nonzero != end) {
            return offset + static_cast<std::uint64_t>(nonzero - begin);
        }
    }
    return std::nullopt;
}

}  // namespace hotspot::flasher
