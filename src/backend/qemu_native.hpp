#pragma once

#include <filesystem>
#include <string>

// The operating-system calls behind the emulator's settings, kept apart from
// the rules that use them.

namespace hotspot {

// Writes `text` to a file only its owner may read or write, replacing it.
// False when the file cannot be written.
bool write_private_file(const std::filesystem::path& file, const std::string& text);

}  // namespace hotspot
