#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "image_map.hpp"

namespace hotspot::flasher {

// Raised once a stop was asked for (a signal), between two chunks.
class Interrupted : public std::runtime_error {
  public:
    Interrupted() : std::runtime_error("Stopped by a signal") {}
};

// One chunk of the ranges being moved, in one of the fan-out's buffers.
struct Chunk {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    char* data = nullptr;
    std::size_t valid = 0;  // bytes the filling side actually got
};

constexpr std::size_t kChunk = 4 << 20;

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;
// kChunk bytes, aligned for direct I/O on any device.
Buffer aligned_buffer(std::size_t alignment);

// Moves chunks over `ranges` in order from one filling side to several
// using sides: `fill` runs on a thread of its own, each user on `lanes`
// others (lane k takes every lanes-th chunk from the k-th: a device that
// takes two requests at once is kept busy), with at most a few chunks in
// flight, so the source is read once however many users there are and
// memory stays a few chunks whatever the size. A user that throws is
// dropped and the others go on; a failing fill, or an Interrupted from
// anyone, ends everything.
class Fanout {
  public:
    using Fill = std::function<void(Chunk&)>;
    using Use = std::function<void(std::size_t user, const Chunk&)>;

    Fanout(const std::vector<Range>& ranges, std::size_t users, std::size_t alignment,
           std::size_t lanes = 1);

    // Each user's failure, or null; throws the fill's failure or
    // Interrupted.
    std::vector<std::exception_ptr> run(const Fill& fill, const Use& use);

  private:
    void fill_all(const Fill& fill);
    void use_all(std::size_t user, std::size_t lane, const Use& use);
    // The first chunk that some user still in the game has not used; the
    // number of chunks once there is none. Under the lock.
    std::uint64_t first_unused() const;
    void end_all(bool interrupted);

    struct Piece {
        std::uint64_t offset;
        std::size_t length;
    };
    std::vector<Piece> pieces_;
    std::size_t lanes_;
    std::vector<Buffer> buffers_;
    std::vector<Chunk> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t filled_ = 0;
    // Chunks each lane of each user has used, at [user * lanes + lane]; a
    // dropped user's are ignored.
    std::vector<std::uint64_t> used_;
    std::vector<bool> dropped_;
    std::vector<std::exception_ptr> user_errors_;
    bool ended_ = false;
    bool interrupted_ = false;
    std::exception_ptr fill_error_;
};

}  // namespace hotspot::flasher
