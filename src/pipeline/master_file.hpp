#pragma once

// The check of a file offered as a master image (a mirror's
// hotspot_master_image): a form this program extracts, holding a partition
// table laid out as builds expect it.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace hotspot {

// A file that cannot be a master image; the text says why.
class NotAMasterImage : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the content list states of a master image.
struct MasterFacts {
    std::uint64_t image_size = 0;           // expanded_size
    std::uint64_t root_partition_size = 0;  // gives back the data partition's start
};

// Reads the image's size from the file's own records and its partition
// table from its first sector (streamed out of an .img.xz or a ZIP member,
// `member_hint` or the only .img). The table must hold a root partition 2
// and a data partition 3 where builds place it for the root partition size
// the start gives back, both inside the image. Raises NotAMasterImage.
MasterFacts check_master_file(const std::filesystem::path& fpath,
                              const std::string& member_hint = "");

}  // namespace hotspot
