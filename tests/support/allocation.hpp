#pragma once

// What a file takes on disk, against what its bytes need: the checks that
// written images keep their runs of zeros as holes.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace hotspot::testing {

// The bytes the file system allocated to the file.
inline std::uint64_t allocated_bytes(const std::filesystem::path& fpath) {
    struct stat st {};
    if (::stat(fpath.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), fpath.string());
    }
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The room `bytes` take at most as a file with holes: their aligned 4 KiB
// blocks that hold anything but zeros, and the file system's map of those
// runs once it outgrows the inode (ext4 keeps four runs there, and 340 in
// each block of its own beyond).
inline std::uint64_t sparse_room(const std::string& bytes) {
    constexpr std::size_t kBlock = 4096;
    std::uint64_t blocks = 0;
    std::uint64_t runs = 0;
    bool in_run = false;
    for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
        const bool data = std::string_view(bytes).substr(at, kBlock).find_first_not_of('\0') !=
                          std::string_view::npos;
        blocks += data ? 1 : 0;
        runs += data && !in_run ? 1 : 0;
        in_run = data;
    }
    const std::uint64_t map_blocks = runs > 4 ? (runs + 339) / 340 : 0;
    return (blocks + map_blocks) * kBlock;
}

// Whether files made in `folder` can have holes (ext4 and tmpfs, where
// scratch folders usually are, do).
inline bool keeps_holes(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / ".hole-probe";
    std::ofstream(probe).close();
    std::filesystem::resize_file(probe, std::uint64_t{1} << 20);
    const bool holes = allocated_bytes(probe) == 0;
    std::filesystem::remove(probe);
    return holes;
}

}  // namespace hotspot::testing
