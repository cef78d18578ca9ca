/*
 * Spreads items over a pool of threads that draw from one atomic counter, so a thread that
 * finishes early simply takes the next item. The calling thread works too, and everything the
 * threads share lives on its stack, so the pool is joined before the function returns or rethrows.
 * The work runs outside the mutex, which covers just the bookkeeping and the logger.
 */
#include "util/every_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

#include "util/humanize.hpp"

namespace hotspot {

namespace {

// As the downloads show theirs: a line that the next one overwrites on a
// terminal, a progress bar elsewhere (the console logger draws none).
void show_progress(Logger* logger, std::string_view label, double done, double total) {
    if (logger->on_tty()) {
        logger->flash(fmt::format("[{} {}/{}]", label, human_readable_size(done),
                                  human_readable_size(total)));
    } else {
        logger->ascii_progressbar(done, total);
    }
}

}  // namespace

void run_on_every_core(const std::vector<std::uint64_t>& sizes, Logger* logger,
                       std::string_view label, const std::function<void(std::size_t)>& work,
                       unsigned threads) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, not sizes, so work() still gets the caller's numbering. Sizes 5, 9, 5 give
    // the order 1, 0, 2: equal sizes keep their places.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    const auto total =
        static_cast<double>(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
    std::atomic<std::size_t> next{0};
    std::mutex guard;  // the logger, the bytes done and the failure
    double done = 0;
    auto last_report = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    const auto run = [&] {
        // The atomic increment gives each position to one thread alone.
        for (std::size_t n = next++; n < order.size(); n = next++) {
            const std::size_t i = order[n];
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(guard);
                if (!failure) {
                    failure = std::current_exception();
                }
                // Moves the counter past the end, so the other threads stop after their current
                // item. Only the first exception is kept.
                next = order.size();
                return;
            }
            const std::lock_guard lock(guard);
            // Counts finished items only, so progress moves by whole items.
            done += static_cast<double>(sizes[i]);
            const auto now = std::chrono::steady_clock::now();
            if (logger != nullptr && now - last_report >= std::chrono::seconds(1)) {
                last_report = now;
                show_progress(logger, label, done, total);
            }
        }
    };
    // No more threads than items: 8 cores and 3 items give 3. The lower bound of 1 covers an empty
    // list and a core count reported as 0.
    const unsigned count =
        std::max(1U, std::min(threads == 0 ? std::thread::hardware_concurrency() : threads,
                              static_cast<unsigned>(sizes.size())));
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is the first worker.
    for (unsigned t = 1; t < count; ++t) {
        pool.emplace_back(run);
    }
    run();
    for (auto& thread : pool) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (logger != nullptr && !sizes.empty()) {
        // The timed reports may have skipped the last items, so the final total is shown here.
        show_progress(logger, label, done, total);
        if (logger->on_tty()) {
            logger->std("");  // keeps the last progress line
        }
    }
}

}  // namespace hotspot
