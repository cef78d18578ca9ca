#pragma once

// The size of an SD card, read before a build so that a card too small for
// the image is refused before hours of downloads.

#include <cstdint>
#include <filesystem>

namespace hotspot {

// The number of bytes a device holds: the kernel's size for a disk, the
// length for a regular file (an image standing in for a card). Throws
// std::runtime_error naming the device when its size cannot be read.
std::uint64_t get_device_size(const std::filesystem::path& device);

}  // namespace hotspot
