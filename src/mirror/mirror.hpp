#pragma once

// A mirror: a folder holding what builds download (FOLDER/files/), a content
// list (FOLDER/contents.json) and a catalog (FOLDER/catalog.yml) that name
// those files relative to themselves. Served over HTTP or read from a disk
// it was carried on, it lets a build run with no other server.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

// A mirror that cannot be made: a source that is missing or of unknown
// kind, a folder that is not a mirror, a file that cannot be read.
class MirrorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* MIRROR_CONTENTS = "contents.json";
inline constexpr const char* MIRROR_CATALOG = "catalog.yml";
inline constexpr const char* MIRROR_FILES = "files";

// A file given to `make_mirror`: an entry of the content list when `key` is
// set, else a catalog package whose record (every field but url, sha256sum
// and size) is `package` as YAML text, under the id `package_id`.
struct MirrorItem {
    std::filesystem::path path;
    std::optional<std::string> key;
    std::string package_id;
    std::string package;
    // What a check of the file found for its entry (a master image's size
    // and root partition), in place of what make_mirror works out.
    std::optional<std::uint64_t> expanded_size = std::nullopt;
    std::optional<std::uint64_t> root_partition_size = std::nullopt;
};

// What a source file is, from its name and its own metadata: the content
// list entry of that name (or `key` when given), a ZIM file described from
// its metadata, or a packaged site (a ZIP). Throws MirrorError otherwise.
MirrorItem describe_source(const std::filesystem::path& path,
                           const std::optional<std::string>& key = std::nullopt);

// The items of a build folder's cache: content list entries matched by
// name, packages matched with the catalogs when they can be had (else
// described from their own metadata). Files that are none of these, and
// files that cannot be described (a damaged ZIM), are reported to `logger`
// by name and left out, the latter listed in `damaged`.
struct CacheItems {
    std::vector<MirrorItem> items;
    std::vector<std::filesystem::path> damaged;
};
CacheItems describe_build_cache(const std::filesystem::path& build_folder, Logger* logger);

// What make_mirror does with an item it cannot use (a file that cannot be
// read, or that is not what its entry says): stop before the mirror is
// changed, or leave the item out with an error line naming it and make the
// mirror of the others.
enum class OnDamaged { fail, skip };

// Makes `folder` a mirror of the items, or adds them to the mirror it is
// already: files hashed on `threads` threads (0: one per core), then
// hard-linked (copied across file systems), then the content list (the
// current one, or the mirror's own) and the catalog written with their sums
// and sizes. Once a file is placed the lists are written whatever follows,
// so a mirror never holds files its lists do not name. An entry's expanded
// size is the item's, else an image's size (.img, .img.xz), a ZIP's
// members' or the file's own; a file that is not the entry's former one
// loses the former's extract_sha256. Returns the number of items left out.
std::size_t make_mirror(const std::filesystem::path& folder, const std::vector<MirrorItem>& items,
                        Logger* logger, OnDamaged on_damaged = OnDamaged::fail,
                        unsigned threads = 0);

}  // namespace hotspot
