#pragma once

#include <filesystem>
#include <string_view>

namespace hotspot {

// Writes `contents` to a new file of the system's temporary folder whose name
// ends in `suffix`, and gives its path; the caller removes it. Throws
// std::system_error when the file cannot be made or written.
std::filesystem::path write_temp_file(std::string_view contents, std::string_view suffix = "");

}  // namespace hotspot
