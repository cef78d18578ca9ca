#pragma once

// A catalog package's picture on the home page: a ZIM's own illustration,
// taken from the file on the host and laid on the data partition beside the
// content. The page is made before any download, so its address is fixed
// up front and the web server falls back on the bundle's generic picture
// when no file lies there.

#include <filesystem>
#include <optional>
#include <string>

#include "util/logger.hpp"

namespace hotspot {

// The folder at the data partition's root that holds one `LANGID.png` per
// ZIM with an illustration; the web server serves it under the same name.
inline constexpr const char* PACKAGE_PICTURES_FOLDER = "hotspot-pictures";

// The size ZIM files give their illustration in (48x48 pixels).
inline constexpr unsigned ZIM_ILLUSTRATION_SIZE = 48;

// The ZIM file's 48x48 illustration as PNG bytes; nothing when it has none,
// when it is not a PNG or when the file cannot be read as a ZIM (the reason
// logged as a line of `logger`).
std::optional<std::string> zim_illustration(const std::filesystem::path& zim, Logger* logger);

// Writes the illustration of `zim` as `folder/NAME.png` (the folder made
// when needed) and says whether there was one. Never throws for the ZIM
// itself: without a picture the card shows the generic one. A file that
// cannot be written throws std::filesystem::filesystem_error, as any other
// write to the data partition does.
bool write_zim_picture(const std::filesystem::path& zim, const std::filesystem::path& folder,
                       const std::string& name, Logger* logger);

}  // namespace hotspot
