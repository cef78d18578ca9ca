#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hotspot::flasher {

// Anything that stops a write, with a message for the user.
class FlashError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MountEntry {
    std::string source;
    std::string mount_point;
};

// The device and mount point of each line of a mount table.
std::vector<MountEntry> parse_mounts(std::string_view text);

// What a person knows a card by, beside its path: the disk's vendor and
// model as the kernel lists them under `sys` ("SanDisk Ultra"), "a loop
// device of FILE", or "a file"; "model unknown" when none of these is found.
// A partition's path gives its disk's model.
std::string card_model(const std::string& path, const std::filesystem::path& sys = "/sys");

// The disk or file an image is written onto, opened twice: for direct I/O,
// which never goes through the page cache, and buffered, for the last piece
// of an image whose size is not a multiple of the block size.
class Target {
  public:
    // Throws FlashError when the path is missing, is neither a block device
    // nor a regular file, or is a device that is mounted (itself or one of
    // its partitions) or held by another program.
    explicit Target(const std::string& path);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    bool is_block_device() const { return block_device_; }
    // False when the file system refuses direct I/O (tmpfs): the buffered
    // descriptor then does everything and the cache is dropped before reads.
    bool direct() const { return direct_; }
    // Offsets and lengths of direct I/O are multiples of this.
    std::size_t alignment() const { return alignment_; }
    int direct_fd() const { return direct_fd_; }
    int buffered_fd() const { return buffered_fd_; }

    // Makes [offset, offset + length) read as zeros with the device's own
    // command, or a hole in a file; false when the target has no such thing
    // (the kernel's zero-out then writes the zeros, at the device's speed).
    // Offset and length are multiples of alignment().
    bool zero_natively(std::uint64_t offset, std::uint64_t length);
    // Makes everything written so far durable on the target.
    void sync();
    // Forgets cached pages so that reading back reaches the device or disk.
    void drop_cache();
    // Tells the kernel about the partitions just written (block devices).
    void reread_partition_table();

  private:
    void refuse_if_mounted(dev_t device) const;

    std::string path_;
    std::uint64_t size_ = 0;
    bool block_device_ = false;
    bool direct_ = false;
    std::size_t alignment_ = 4096;
    int direct_fd_ = -1;
    int buffered_fd_ = -1;
};

}  // namespace hotspot::flasher
