/*
 * Passes pieces of some ranges from one filling thread to several users through a small ring of
 * buffers. The constructor cuts the ranges into pieces, and run starts the filler and the lanes of
 * each user, then joins them. A mutex guards the counters, and one condition variable announces
 * every change to them. A user that fails drops out alone, while an interruption or a filling
 * error ends the run for all.
 */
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
    // kChunk should be a multiple of the alignment, as standard C asks of aligned_alloc.
    void* p = std::aligned_alloc(std::max(alignment, kBufferAlignment), kChunk);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return Buffer(static_cast<char*>(p));
}

Fanout::Fanout(const std::vector<Range>& ranges, std::size_t users, std::size_t alignment,
               std::size_t lanes)
    : lanes_(std::max<std::size_t>(1, lanes)),
      slots_(kSlots),
      used_(users * lanes_, 0),
      dropped_(users, false) {
    user_errors_.resize(users);
    for (const Range& r : ranges) {
        for (std::uint64_t at = r.begin; at < r.end; at += kChunk) {
            pieces_.push_back(
                {at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, r.end - at))});
        }
    }
    // A short job gets no more buffers than it has pieces.
    for (std::size_t i = 0; i < std::min(kSlots, pieces_.size()); ++i) {
        buffers_.push_back(aligned_buffer(alignment));
        slots_[i].data = buffers_.back().get();
    }
}

std::vector<std::exception_ptr> Fanout::run(const Fill& fill, const Use& use) {
    std::vector<std::thread> threads;
    threads.reserve(used_.size() + 1);
    threads.emplace_back([&] { fill_all(fill); });
    for (std::size_t user = 0; user < dropped_.size(); ++user) {
        for (std::size_t lane = 0; lane < lanes_; ++lane) {
            threads.emplace_back([&, user, lane] { use_all(user, lane, use); });
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    // These are read without the lock, which is fine only after the joins. A filling error takes
    // precedence over an interruption; users' errors are returned, not thrown.
    if (fill_error_) {
        std::rethrow_exception(fill_error_);
    }
    if (interrupted_) {
        throw Interrupted();
    }
    return user_errors_;
}

void Fanout::end_all(bool interrupted) {
    std::lock_guard lock(mutex_);
    interrupted_ = interrupted_ || interrupted;
    ended_ = true;
    changed_.notify_all();
}

std::uint64_t Fanout::first_unused() const {
    std::uint64_t first = pieces_.size();
    for (std::size_t user = 0; user < dropped_.size(); ++user) {
        if (dropped_[user]) {
            continue;
        }
        for (std::size_t lane = 0; lane < lanes_; ++lane) {
            // A lane takes every lanes_-th piece, so its count gives its next one: with two lanes,
            // lane 1 after three pieces (1, 3, 5) is due for 3 * 2 + 1 = 7.
            first = std::min<std::uint64_t>(first, used_[user * lanes_ + lane] * lanes_ + lane);
        }
    }
    return first;
}

void Fanout::fill_all(const Fill& fill) {
    try {
        for (std::uint64_t i = 0; i < pieces_.size(); ++i) {
            {
                std::unique_lock lock(mutex_);
                // With every user dropped, nothing is left unused: nobody
                // is left to fill for.
                changed_.wait(lock, [&] {
                    const std::uint64_t first = first_unused();
                    // Piece i reuses the slot of piece i - 4. With i = 6 and first = 2 the
                    // difference is 4, so the filler waits until piece 2 is used.
                    return ended_ || first == pieces_.size() || i - first < kSlots;
                });
                if (ended_ || first_unused() == pieces_.size()) {
                    return;
                }
            }
            Chunk& chunk = slots_[i % kSlots];
            chunk.offset = pieces_[i].offset;
            chunk.length = pieces_[i].length;
            chunk.valid = 0;
            // Runs without the lock, so users can work meanwhile; they do not touch this piece
            // until filled_ passes i.
            fill(chunk);
            std::lock_guard lock(mutex_);
            filled_ = i + 1;
            changed_.notify_all();
        }
    } catch (const Interrupted&) {
        end_all(true);
    } catch (...) {
        fill_error_ = std::current_exception();  // read after the join only
        end_all(false);
    }
}

void Fanout::use_all(std::size_t user, std::size_t lane, const Use& use) {
    try {
        for (std::uint64_t i = lane; i < pieces_.size(); i += lanes_) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ended_ || dropped_[user] || filled_ > i; });
                if (ended_ || dropped_[user]) {
                    return;
                }
            }
            use(user, slots_[i % kSlots]);
            std::lock_guard lock(mutex_);
            ++used_[user * lanes_ + lane];
            changed_.notify_all();
        }
    } catch (const Interrupted&) {
        end_all(true);
    } catch (...) {
        std::lock_guard lock(mutex_);
        // Lanes of one user may both fail; the first error is kept.
        if (!user_errors_[user]) {
            user_errors_[user] = std::current_exception();
        }
        // first_unused now skips this user, so the filler stops waiting for it and the others
        // carry on.
        dropped_[user] = true;
        changed_.notify_all();
    }
}

}  // namespace hotspot::flasher
