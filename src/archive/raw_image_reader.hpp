#pragma once

// A raw image file read front to back by the image extraction
// (image_file.cpp), one definition per host family
// (raw_image_reader_posix.cpp, raw_image_reader_win32.cpp). Not for other
// modules.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace hotspot {

class RawImageReader {
  public:
    // Raises std::filesystem::filesystem_error when the file cannot be opened.
    explicit RawImageReader(const std::filesystem::path& fpath);
    ~RawImageReader();
    RawImageReader(const RawImageReader&) = delete;
    RawImageReader& operator=(const RawImageReader&) = delete;

    std::uint64_t size() const { return size_; }

    // Bytes [begin, end) that may hold data, the first such stretch at or
    // after `at`; holes before and between read as zeros. Where the file
    // system cannot tell its holes, the rest of the file is one stretch.
    // begin == end == size() once no data is left.
    struct Stretch {
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
    };
    Stretch next_data(std::uint64_t at) const;

    // Reads `size` bytes at `at` (fewer only at the end of the file).
    std::size_t read(char* data, std::size_t size, std::uint64_t at) const;

  private:
    std::filesystem::path fpath_;
    std::uint64_t size_ = 0;
    int fd_ = -1;
};

}  // namespace hotspot
