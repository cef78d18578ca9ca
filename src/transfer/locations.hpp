#pragma once

// Where a content list, a catalog or a content file lives: a web address
// ("http://", "https://"), a file address ("file:///..."), or a plain path.
// A mirror's lists name their files relative to themselves, so a mirror can
// be served from any host or read from a disk where it was carried.

#include <filesystem>
#include <optional>
#include <string>

namespace hotspot {

// `reference` as an absolute location: unchanged when it has a scheme;
// otherwise taken relative to the folder of `base` (or its root for a
// reference starting with "/"), percent-encoded for a web base. A base that
// is a plain path gives a file address.
std::string resolve_location(const std::string& base, const std::string& reference);

// The file a location names when it is local ("file://" or a plain path);
// nothing for a web address.
std::optional<std::filesystem::path> local_file_of(const std::string& location);

// Whether the location is a web address.
bool is_web_location(const std::string& location);

}  // namespace hotspot
