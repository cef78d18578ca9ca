#include "fanout.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>

namespace hotspot::flasher {
namespace {

constexpr std::size_t kSlots = 4;
constexpr std::size_t kBufferAlignment = 4096;

}  // namespace

Buffer aligned_buffer(std::size_t alignment) {
    void* p = std::aligned_alloc(std::max(alignment, kBufferAlignment), kChunk);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return Buffer(static_cast<char*>(p));
}

Fanout::Fanout(const std::vector<Range>& ranges, std::size_t users, std::size_t alignment)
    : slots_(kSlots), used_(users, 0), dropped_(users, false) {
    user_errors_.resize(users);
    for (const Range& r : ranges) {
        for (std::uint64_t at = r.begin; at < r.end; at += kChunk) {
            pieces_.push_back(
                {at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, r.end - at))});
        }
    }
    for (std::size_t i = 0; i < std::min(kSlots, pieces_.size()); ++i) {
        buffers_.push_back(aligned_buffer(alignment));
        slots_[i].data = buffers_.back().get();
    }
}

std::vector<std::exception_ptr> Fanout::run(const Fill& fill, const Use& use) {
    std::vector<std::thread> threads;
    threads.reserve(used_.size() + 1);
    threads.emplace_back([&] { fill_all(fill); });
    for (std::size_t user = 0; user < used_.size(); ++user) {
        threads.emplace_back([&, user] { use_all(user, use); });
    }
    for (auto& t : threads) {
        t.join();
    }
    if (fill_error_) {
        std::rethrow_exception(fill_error_);
    }
    if (interrupted_) {
        throw Interrupted();
    }
    return user_errors_;
}

void Fanout::end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::uint64_t Fanout::slowest_live_user() const {
    std::uint64_t slowest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t user = 0; user < used_.size(); ++user) {
        if (!dropped_[user]) {
            slowest = std::min(slowest, used_[user]);
        }
    }
    return slowest;
}

void Fanout::fill_all(const Fill& fill) {
    try {
        for (std::uint64_t i = 0; i < pieces_.size(); ++i) {
            {
                std::unique_lock lock(mutex_);
                // With every user dropped the slowest is "infinitely far":
                // there is nobody left to fill for.
                changed_.wait(lock, [&] {
                    const std::uint64_t slowest = slowest_live_user();
                    return ended_ || slowest == std::numeric_limits<std::uint64_t>::max() ||
                           i - slowest < kSlots;
                });
                if (ended_ || slowest_live_user() == std::numeric_limits<std::uint64_t>::max()) {
                    return;
                }
            }
            Chunk& chunk = slots_[i % kSlots];
            chunk.offset = pieces_[i].offset;
            chunk.length = pieces_[i].length;
            chunk.valid = 0;
            fill(chunk);
            std::lock_guard lock(mutex_);
            filled_ = i + 1;
            changed_.notify_all();
        }
    } catch (const Interrupted&) {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        ended_ = true;
        changed_.notify_all();
    } catch (...) {
        fill_error_ = std::current_exception();  // read after the join only
        end_all();
    }
}

void Fanout::use_all(std::size_t user, const Use& use) {
    try {
        for (std::uint64_t i = 0; i < pieces_.size(); ++i) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ended_ || filled_ > i; });
                if (ended_) {
                    return;
                }
            }
            use(user, slots_[i % kSlots]);
            std::lock_guard lock(mutex_);
            used_[user] = i + 1;
            changed_.notify_all();
        }
    } catch (const Interrupted&) {
        std::lock_guard lock(mutex_);
        interrupted_ = true;
        ended_ = true;
        changed_.notify_all();
    } catch (...) {
        std::lock_guard lock(mutex_);
        user_errors_[user] = std::current_exception();
        dropped_[user] = true;
        changed_.notify_all();
    }
}

}  // namespace hotspot::flasher
