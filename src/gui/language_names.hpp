#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hotspot::gui {

// ISO 639-3 code to the language's reference name.
using LanguageNames = std::unordered_map<std::string, std::string>;

// The table Debian's iso-codes package installs.
std::filesystem::path default_language_table();

// Reads a table in the iso-codes JSON form ({"639-3": [{"alpha_3", "name"},
// ...]}). Throws std::runtime_error naming the file when it cannot be read.
LanguageNames load_language_names(const std::filesystem::path& table);

// The names of a catalog's comma-separated language codes; codes the table
// lacks are dropped, and each name is given once.
std::set<std::string> language_names_of(std::string_view codes, const LanguageNames& names);

}  // namespace hotspot::gui
