#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "digests.hpp"
#include "fanout.hpp"
#include "image_map.hpp"
#include "target.hpp"

namespace hotspot::flasher {

// Called with a number of bytes just done.
using OnProgress = std::function<void(std::uint64_t)>;

// What one target gets of an image: its bytes written at the same places,
// zeros where the image has none, and a read back that never comes from a
// cache.
class Copier {
  public:
    // What is written is recorded in `written`, which validation checks
    // the target against.
    Copier(int image_fd, Target& target, DigestTable& written, const std::atomic<bool>& stop);

    // Writes `length` bytes at `offset` (one chunk of the image), flushing
    // every 64 MiB so that a stop never waits on a large cache. Safe to call
    // from two threads at once.
    void put_chunk(std::uint64_t offset, const char* data, std::size_t length);
    // Writes the image's bytes of `range` and flushes.
    void write(Range range, const OnProgress& on_progress);
    // Writes zeros over `range` and flushes.
    void zero(Range range, const OnProgress& on_progress);
    // Makes `range` read as zeros as cheaply as the target allows: the
    // device's zero-out (which the kernel carries out by writing where the
    // device has no command for it), a hole punched in a file, or zeros
    // written.
    void zero_out(Range range, const OnProgress& on_progress);
    // Reads `ranges` back from the target and checks them against what was
    // written there: the first offset that differs, if any.
    std::optional<std::uint64_t> verify(const std::vector<Range>& ranges,
                                        const OnProgress& on_progress);
    // Reads one block at each offset and checks that it holds only zeros:
    // the first offset that does not, if any.
    std::optional<std::uint64_t> verify_zeros(const std::vector<std::uint64_t>& offsets);
    void sync() { target_.sync(); }

  private:
    void put(std::uint64_t offset, const char* data, std::size_t length);
    std::size_t get(std::uint64_t offset, char* data, std::size_t length);
    std::uint64_t first_difference(const Chunk& chunk);
    bool device_zero_out(Range range);
    void check_stop() const;

    int image_fd_;
    Target& target_;
    DigestTable& written_;
    const std::atomic<bool>& stop_;
    std::atomic<std::uint64_t> since_flush_{0};  // two lanes write at once
};

// Reads up to `length` bytes; fewer only at the end of the file or device.
std::size_t pread_all(int fd, char* data, std::size_t length, std::uint64_t offset,
                      const std::string& path);
void pwrite_all(int fd, const char* data, std::size_t length, std::uint64_t offset,
                const std::string& path);

}  // namespace hotspot::flasher
