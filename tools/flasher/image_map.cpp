/*
 * Finds which parts of an image file hold data and which are holes, in whole granules. map_image
 * asks the file system for its extents and hands them to map_from_extents, which rounds, merges
 * and derives the holes as the gaps between; clip then cuts either list to a window.
 */
#include "image_map.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hotspot::flasher {

std::uint64_t ImageMap::data_bytes() const {
    std::uint64_t total = 0;
    for (const Range& r : data) {
        total += r.size();
    }
    return total;
}

// With a size of 2.5 MiB and one extent [100, 200), the data is [0, 1 MiB) and the tail [2 MiB,
// 2.5 MiB), leaving the hole [1 MiB, 2 MiB).
ImageMap map_from_extents(const std::vector<Range>& extents, std::uint64_t size) {
    ImageMap map;
    const std::uint64_t tail = size / kMapGranule * kMapGranule;
    auto add_data = [&](Range r) {
        if (r.begin >= r.end) {
            return;
        }
        // Comparing with the last range alone is enough because the extents come sorted.
        if (!map.data.empty() && map.data.back().end >= r.begin) {
            map.data.back().end = std::max(map.data.back().end, r.end);
        } else {
            map.data.push_back(r);
        }
    };
    for (const Range& extent : extents) {
        const std::uint64_t begin = extent.begin / kMapGranule * kMapGranule;
        const std::uint64_t end =
            std::min(size, (extent.end + kMapGranule - 1) / kMapGranule * kMapGranule);
        add_data({std::min(begin, size), end});
    }
    // Empty, and so dropped, when the size is a whole number of granules.
    add_data({tail, size});
    std::uint64_t at = 0;
    for (const Range& r : map.data) {
        if (r.begin > at) {
            map.holes.push_back({at, r.begin});
        }
        at = r.end;
    }
    if (at < size) {
        map.holes.push_back({at, size});
    }
    return map;
}

ImageMap map_image(int fd, std::uint64_t size) {
    std::vector<Range> extents;
    off_t at = 0;
    while (static_cast<std::uint64_t>(at) < size) {
        const off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                break;  // nothing but a hole from here on
            }
            // Any other error means holes cannot be told apart here, so everything is treated as
            // data: slower, but nothing is missed.
            return map_from_extents({{0, size}}, size);
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            return map_from_extents({{0, size}}, size);
        }
        hole = std::min<off_t>(hole, static_cast<off_t>(size));
        extents.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)});
        at = hole;
    }
    return map_from_extents(extents, size);
}

std::vector<Range> clip(const std::vector<Range>& ranges, Range window) {
    std::vector<Range> out;
    for (const Range& r : ranges) {
        const Range part{std::max(r.begin, window.begin), std::min(r.end, window.end)};
        if (part.begin < part.end) {
            out.push_back(part);
        }
    }
    return out;
}

}  // namespace hotspot::flasher
