#pragma once

#include <cstdint>
#include <vector>

namespace hotspot::flasher {

// Bytes [begin, end) of the image, at the same place on the target.
struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - begin; }
    bool operator==(const Range&) const = default;
};

// Where an image holds data and where it holds nothing, over [0, size):
// `data` and `holes` are sorted, disjoint and cover it together.
struct ImageMap {
    std::vector<Range> data;
    std::vector<Range> holes;

    std::uint64_t data_bytes() const;
};

// Ranges are whole MiB: fewer, larger writes, and holes a device can
// zero in one request. The image's last partial MiB always counts as data.
constexpr std::uint64_t kMapGranule = 1 << 20;

// Builds the map from what the file system reports of the file's holes
// (SEEK_DATA and SEEK_HOLE); a file system that keeps no holes gives one
// data range over everything, which is always right.
ImageMap map_image(int fd, std::uint64_t size);

// The map of data ranges given by the file system (sorted, possibly
// unaligned and touching), grown to whole granules and merged.
ImageMap map_from_extents(const std::vector<Range>& extents, std::uint64_t size);

// The part of `ranges` inside `window`.
std::vector<Range> clip(const std::vector<Range>& ranges, Range window);

}  // namespace hotspot::flasher
