#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "host/boot_partition.hpp"
#include "util/logger.hpp"

// The host ways behind boot_partition.hpp. A way copies one local file in or
// out of the boot partition's root folder and lists that folder; names are
// checked, temporary files made and contents read by boot_partition.cpp.
// Every way builds on every host so that tests run them with any tools. Not
// for other modules.
namespace hotspot::boot_partition_ways {

// ---- mtools (boot_partition_mtools.cpp): Linux, as the image's user, with
// no loop device, no mount and no FAT driver in the kernel

// Copies `source` into the root folder as `name`, replacing a file of that
// name.
void mtools_put(const std::filesystem::path& image, const BootPartition& partition,
                const std::string& name, const std::filesystem::path& source, Logger* logger);

// Copies the root folder's `name` over the local file `destination`.
void mtools_get(const std::filesystem::path& image, const BootPartition& partition,
                const std::string& name, const std::filesystem::path& destination, Logger* logger);

// The root folder's entries; folders end with "/".
std::vector<std::string> mtools_list(const std::filesystem::path& image,
                                     const BootPartition& partition, Logger* logger);

// The entries of what `mdir -b` printed for the root folder.
std::vector<std::string> parse_mdir_bare(const std::vector<std::string>& lines);

}  // namespace hotspot::boot_partition_ways
