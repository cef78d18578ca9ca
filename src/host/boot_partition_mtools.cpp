// The boot partition through mtools: `-i IMAGE@@OFFSET` opens the FAT file
// system where it lies inside the image file, so the image's own user
// writes it, and no loop device, mount or kernel FAT driver is needed.
// Chosen by platform name, so it builds (and is tested) on every host.
#include <fmt/format.h>

#include <stdexcept>

#include "host/boot_partition_ways.hpp"
#include "host/mount.hpp"
#include "process/process.hpp"

namespace hotspot::boot_partition_ways {
namespace fs = std::filesystem;

namespace {

// mtools reads "@@" in its image argument as the start of the offset.
std::string drive(const fs::path& image, const BootPartition& partition) {
    const std::string path = image.string();
    if (path.find("@@") != std::string::npos) {
        throw std::runtime_error(fmt::format("mtools cannot open {}: its path holds \"@@\"", path));
    }
    return fmt::format("{}@@{}", path, partition.offset);
}

}  // namespace

void mtools_put(const fs::path& image, const BootPartition& partition, const std::string& name,
                const fs::path& source, Logger* logger) {
    // -o overwrites a file of the same name instead of asking on our
    // standard input; a clash with a short name alone is renamed, as usual.
    subprocess_pretty_check_call(
        {host_tools().mcopy, "-o", "-i", drive(image, partition), source.string(), "::" + name},
        logger);
}

void mtools_get(const fs::path& image, const BootPartition& partition, const std::string& name,
                const fs::path& destination, Logger* logger) {
    // -n replaces the local file without asking.
    subprocess_pretty_check_call({host_tools().mcopy, "-n", "-i", drive(image, partition),
                                  "::" + name, destination.string()},
                                 logger);
}

std::vector<std::string> mtools_list(const fs::path& image, const BootPartition& partition,
                                     Logger* logger) {
    return parse_mdir_bare(
        subprocess_pretty_check_call({host_tools().mdir, "-b", "-i", drive(image, partition), "::"},
                                     logger)
            .lines);
}

// `mdir -b` names each entry from the drive's root, folders with a final
// slash, and prints nothing for an empty folder:
//   ::/ssh
//   ::/userconf.txt
//   ::/overlays/
std::vector<std::string> parse_mdir_bare(const std::vector<std::string>& lines) {
    constexpr std::string_view root = "::/";
    std::vector<std::string> entries;
    for (const auto& line : lines) {
        if (line.starts_with(root) && line.size() > root.size()) {
            entries.push_back(line.substr(root.size()));
        }
    }
    return entries;
}

}  // namespace hotspot::boot_partition_ways
