/*
 * Copies an image onto a target and compares the two, in chunks that pass through a small ring of
 * reused buffers. A helper thread fills the buffers while the calling thread uses them in order;
 * one mutex and two counters decide who owns a slot. write() fills from the image and puts to the
 * target, verify() fills from the target and compares with the image, and zero() does without the
 * pipeline. Failures, stops and mismatches all travel as exceptions, and the helper is joined
 * before they reach the caller.
 */
#include "copier.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace hotspot::flasher {
namespace {

// Must stay a multiple of the target's alignment: both aligned_alloc and the rounding in get()
// depend on it.
constexpr std::size_t kChunk = 4 << 20;
constexpr std::size_t kSlots = 4;
// Equals 16 full chunks between flushes.
constexpr std::uint64_t kFlushEvery = 64 << 20;
constexpr std::size_t kBufferAlignment = 4096;

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

Buffer aligned_buffer(std::size_t alignment) {
    void* p = std::aligned_alloc(std::max(alignment, kBufferAlignment), kChunk);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return Buffer(static_cast<char*>(p));
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
    // Integer division drops the remainder: 1000 in steps of 512 gives 1511 / 512 = 2, so 1024.
    // The step must not be 0.
    return (value + step - 1) / step * step;
}

// One chunk of a range, in one of the pipeline's buffers.
struct Chunk {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    char* data = nullptr;
    std::size_t valid = 0;  // bytes the filling side actually got
};

using Fill = std::function<void(Chunk&)>;
using Use = std::function<void(const Chunk&)>;

// Runs `fill` on a helper thread and `use` on the calling one, chunk after
// chunk in order over a range, with at most kSlots chunks in flight. A
// failure on either side ends both and is raised by run().
class Pipeline {
  public:
    // The count rounds up, so 10 MiB makes three chunks, the last of 2 MiB. An empty range makes
    // none and allocates nothing; begin must not lie past end, as the subtraction is unsigned.
    Pipeline(Range range, std::size_t alignment)
        : range_(range), count_((range.end - range.begin + kChunk - 1) / kChunk), slots_(kSlots) {
        for (std::size_t i = 0; i < std::min<std::uint64_t>(kSlots, count_); ++i) {
            buffers_.push_back(aligned_buffer(alignment));
            slots_[i].data = buffers_.back().get();
        }
    }

    void run(const Fill& fill, const Use& use) {
        std::thread filler([&] { fill_all(fill); });
        try {
            use_all(use);
        } catch (...) {
            // Wakes a filler that waits for a free slot; without this the join below could block
            // forever. The join itself must come before the rethrow, since destroying a joinable
            // thread ends the program.
            fail();
            filler.join();
            throw;
        }
        filler.join();
        // Reading this without the lock is fine only after the join.
        if (fill_error_) {
            std::rethrow_exception(fill_error_);
        }
    }

  private:
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        changed_.notify_all();
    }

    void fill_all(const Fill& fill) {
        try {
            for (std::uint64_t i = 0; i < count_; ++i) {
                {
                    std::unique_lock lock(mutex_);
                    // Chunk 4 shares slot 0 with chunk 0, so it waits until used_ is at least 1.
                    // used_ never passes i here, as a chunk is used only after it was filled, so
                    // the subtraction can't wrap.
                    changed_.wait(lock, [&] { return failed_ || i - used_ < kSlots; });
                    if (failed_) {
                        return;
                    }
                }
                Chunk& chunk = slots_[i % kSlots];
                chunk.offset = range_.begin + i * kChunk;
                chunk.length = static_cast<std::size_t>(
                    std::min<std::uint64_t>(kChunk, range_.end - chunk.offset));
                // Runs without the lock so that reading and writing overlap. The slot is the
                // filler's alone until filled_ moves past it.
                fill(chunk);
                std::lock_guard lock(mutex_);
                filled_ = i + 1;
                changed_.notify_all();
            }
        } catch (...) {
            // Stored before fail(), so the error is in place by the time the other side sees the
            // flag.
            fill_error_ = std::current_exception();
            fail();
        }
    }

    void use_all(const Use& use) {
        for (std::uint64_t i = 0; i < count_; ++i) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return failed_ || filled_ > i; });
                // Tests the count, not failed_: chunks filled before the failure are still handed
                // to `use`, and run() raises the error afterwards.
                if (filled_ <= i) {
                    return;  // the filling side failed
                }
            }
            use(slots_[i % kSlots]);
            std::lock_guard lock(mutex_);
            // Gives the slot back; the filler may overwrite its buffer from here on.
            used_ = i + 1;
            changed_.notify_all();
        }
    }

    Range range_;
    std::uint64_t count_;
    std::vector<Buffer> buffers_;
    std::vector<Chunk> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0;
    std::uint64_t used_ = 0;
    bool failed_ = false;
    std::exception_ptr fill_error_;  // written before failed_ is set, read after the join
};

void run_pipeline(Range range, std::size_t alignment, const Fill& fill, const Use& use) {
    Pipeline(range, alignment).run(fill, use);
}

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

}  // namespace

// Keeps references to the target and the stop flag, so both must outlive the copier. The advice to
// the kernel is a hint, and its result is ignored.
Copier::Copier(int image_fd, Target& target, const std::atomic<bool>& stop)
    : image_fd_(image_fd), target_(target), stop_(stop) {
    ::posix_fadvise(image_fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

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

void Copier::write(Range range, const OnProgress& on_progress) {
    // Touched only by the using side, which runs on the calling thread, so it needs no lock;
    // on_progress is called on that thread too.
    std::uint64_t since_flush = 0;
    run_pipeline(
        range, target_.alignment(),
        [&](Chunk& chunk) {
            check_stop();
            chunk.valid = pread_all(image_fd_, chunk.data, chunk.length, chunk.offset, "the image");
            // A short read can't be passed on: put() writes the full length and would send stale
            // buffer bytes to the target.
            if (chunk.valid < chunk.length) {
                throw FlashError("The image ended before its size: was it changed meanwhile?");
            }
        },
        [&](const Chunk& chunk) {
            check_stop();
            put(chunk.offset, chunk.data, chunk.length);
            since_flush += chunk.length;
            if (since_flush >= kFlushEvery) {
                target_.sync();
                since_flush = 0;
            }
            // Counts from the start of the range, not of the image.
            on_progress(chunk.offset + chunk.length - range.begin);
        });
    // Covers the chunks since the last flush and a buffered tail. It is skipped when the pipeline
    // throws.
    target_.sync();
}

void Copier::zero(Range range) {
    Buffer zeros = aligned_buffer(target_.alignment());
    std::memset(zeros.get(), 0, kChunk);
    // One zeroed buffer serves every step, and the last step is cut to the range. The stop flag
    // isn't looked at here, so a stop takes effect at the next write() or verify().
    for (std::uint64_t offset = range.begin; offset < range.end; offset += kChunk) {
        put(offset, zeros.get(),
            static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, range.end - offset)));
    }
    target_.sync();
}

std::optional<std::uint64_t> Copier::verify(Range range, const OnProgress& on_progress) {
    if (!target_.direct()) {
        // Without direct I/O, the reads below could be answered from memory and prove nothing
        // about the target.
        target_.drop_cache();
    }
    // Thrown out of the pipeline to end it at the first difference.
    struct Mismatch {
        std::uint64_t offset;
    };
    // Holds the image's side of the comparison. One is enough, as only the calling thread uses it.
    Buffer expected = aligned_buffer(kBufferAlignment);
    try {
        run_pipeline(
            range, target_.alignment(),
            [&](Chunk& chunk) {
                check_stop();
                chunk.valid = get(chunk.offset, chunk.data, chunk.length);
            },
            [&](const Chunk& chunk) {
                check_stop();
                if (pread_all(image_fd_, expected.get(), chunk.length, chunk.offset, "the image") <
                    chunk.length) {
                    throw FlashError("The image ended before its size: was it changed meanwhile?");
                }
                // A short target counts as a difference even if every byte it gave matches. With
                // 1000 equal bytes in the chunk at 8388608, std::mismatch stops at the end of the
                // valid part and the offset is 8389608, the first missing byte.
                if (std::memcmp(expected.get(), chunk.data, chunk.valid) != 0 ||
                    chunk.valid < chunk.length) {
                    const auto at =
                        std::mismatch(chunk.data, chunk.data + chunk.valid, expected.get());
                    throw Mismatch{chunk.offset +
                                   static_cast<std::uint64_t>(at.first - chunk.data)};
                }
                on_progress(chunk.offset + chunk.length - range.begin);
            });
    } catch (const Mismatch& found) {
        // Chunks are compared in order, so this is the lowest differing offset in the range.
        return found.offset;
    }
    return std::nullopt;
}

}  // namespace hotspot::flasher
