#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace hotspot {

// True when all `size` bytes are zero (also for none). Reads whole words and
// stops at the first non-zero one, so a block of data costs next to nothing.
bool all_zeros(const char* data, std::size_t size);

// A file written front to back in which every aligned block of zeros is left
// as a hole: a disk image is mostly empty space, which then costs no writes
// here and no time when a card is written from the image's data alone. Where
// the file system keeps no holes, it stores the skipped zeros itself.
class SparseFile {
  public:
    // The file systems' block: a hole can be no smaller.
    static constexpr std::size_t block_size = 4096;

    enum class Open {
        create_new,  // an existing file is an error (std::errc::file_exists)
        replace,     // an existing file is emptied first, or its old bytes
                     // would show through the skipped blocks
    };

    // Raises std::filesystem::filesystem_error when the file cannot be made.
    SparseFile(const std::filesystem::path& fpath, Open how);
    // Closes the file without its final length: call close() for a whole file.
    ~SparseFile();
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    // Appends `size` bytes; the blocks of zeros among them are skipped.
    void write(const char* data, std::size_t size);
    // Appends `size` bytes known to be zeros, without looking at them.
    void write_zeros(std::uint64_t size);
    // Sets the file's length, so that zeros at its end stay a hole, and
    // closes it. Raises when anything written did not reach the file.
    void close();

    std::uint64_t size() const { return size_; }

  private:
    void put(const char* data, std::size_t size, std::uint64_t at);
    [[noreturn]] void fail(const char* what) const;

    std::filesystem::path fpath_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;      // bytes appended so far
    std::uint64_t position_ = 0;  // where the file's next write goes
};

}  // namespace hotspot
