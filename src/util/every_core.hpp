#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

// Runs `work(i)` for every item of the given sizes (bytes) on every core, or
// on `threads` threads, the largest first so that a big file never starts
// last. With a logger, shows the bytes done at most every second as
// "[LABEL done/total]" on a terminal, a progress bar elsewhere. After the
// first failure no new item starts; it is raised once every thread stopped.
void run_on_every_core(const std::vector<std::uint64_t>& sizes, Logger* logger,
                       std::string_view label, const std::function<void(std::size_t)>& work,
                       unsigned threads = 0);

}  // namespace hotspot
