#pragma once

// Images for whole builds: a master image laid out as the data-partition
// code expects it, its ZIP as the content server offers it, and a look at a
// finished image's data partition.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace hotspot::testing {

// A raw image of `size` bytes whose partition table puts the third
// partition where the host looks for it after a root partition of
// `root_size`, holding an empty exFAT file system (formatted in root mode:
// the caller runs as root).
void make_master_image(const std::filesystem::path& image, std::uint64_t size,
                       std::uint64_t root_size);

// Zips `image` as the member `member` of `zip`, streamed from the file (it
// is too large to hold); the image is removed.
void zip_image(const std::filesystem::path& image, const std::string& member,
               const std::filesystem::path& zip);

// The names of the image files (".img") in a build folder, sorted.
std::vector<std::string> image_files(const std::filesystem::path& build_dir);

// The data partition of a finished image, mounted read-only for a look.
class DataPartition {
  public:
    DataPartition(const std::filesystem::path& image, std::uint64_t root_size,
                  std::filesystem::path folder);
    ~DataPartition();
    DataPartition(const DataPartition&) = delete;
    DataPartition& operator=(const DataPartition&) = delete;

    // Every path below the mount point, sorted.
    std::vector<std::string> tree() const;

  private:
    std::filesystem::path folder_;
    std::string device_;
};

// A finished image (or a card it was written to) seen as a disk: a loop
// device over it with its partitions, as a card reader shows them.
class ImageDisk {
  public:
    explicit ImageDisk(const std::filesystem::path& image_or_device);
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    struct Check {
        int status = -1;
        std::string output;
    };
    // `sfdisk --verify` of the disk.
    Check verify_table() const;
    // `fsck.exfat -n` of partition 3, the data partition.
    Check check_data() const;
    // Partition 3 mounted read-only, as it is; every path below it, sorted,
    // and the bytes of each file when `contents` is given.
    std::vector<std::string> data_tree(
        const std::filesystem::path& folder,
        std::map<std::string, std::string>* contents = nullptr) const;

  private:
    std::string device_;
    bool own_loop_ = false;
};

}  // namespace hotspot::testing
