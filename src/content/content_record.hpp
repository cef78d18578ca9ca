#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hotspot {

// One downloadable item: where it comes from, its cache file name, and the
// room it takes downloaded and once placed on the data partition.
struct ContentRecord {
    std::string url;
    std::string name;
    std::optional<std::string> checksum;  // SHA-256, lower-case hex; absent for alien content
    std::int64_t archive_size = 0;
    double expanded_size = 0;  // fractional where derived by a factor
    bool copied_on_destination = false;
    std::optional<std::string> folder_name;
    std::optional<std::int64_t> root_partition_size;  // master image only
    std::optional<std::string> kernel_version;        // base Raspbian image only
    // SHA-256 of the image an archive holds, where the publisher gives it: an
    // extraction is checked against it as the download is against `checksum`.
    std::optional<std::string> extract_sha256;

    bool operator==(const ContentRecord&) const = default;
};

}  // namespace hotspot
