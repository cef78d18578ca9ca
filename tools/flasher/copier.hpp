#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "target.hpp"

namespace hotspot::flasher {

// Bytes [begin, end) of the image, at the same place on the target.
struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// Raised between two chunks once a stop was asked for (a signal).
class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("Stopped by a signal") {}
};

// Called with the number of bytes of the range done so far.
using OnProgress = std::function<void(std::uint64_t)>;

// Moves data between the image and the target in large aligned chunks, with
// reading and writing (or reading and comparing) overlapped on two threads.
// Holds a few chunk buffers and nothing else, whatever the image size.
class Copier {
  public:
    Copier(int image_fd, Target& target, const std::atomic<bool>& stop);

    // Writes the image's bytes of `range` onto the target, flushing every
    // 64 MiB (a stop then never waits on a large cache) and at the end.
    void write(Range range, const OnProgress& on_progress);
    // Writes zeros over `range` and flushes.
    void zero(Range range);
    // Reads `range` back from the target, never from a cache, and compares
    // it with the image: the first offset that differs, if any.
    std::optional<std::uint64_t> verify(Range range, const OnProgress& on_progress);

  private:
    void put(std::uint64_t offset, const char* data, std::size_t length);
    std::size_t get(std::uint64_t offset, char* data, std::size_t length);
    void check_stop() const;

    int image_fd_;
    Target& target_;
    const std::atomic<bool>& stop_;
};

}  // namespace hotspot::flasher
