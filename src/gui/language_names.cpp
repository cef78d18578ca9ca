/*
 * Reads a JSON table of language codes into a lookup, then uses it to turn a comma-separated code
 * list into a set of names.
 */
#include "gui/language_names.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace hotspot::gui {

std::filesystem::path default_language_table() {
    return "/usr/share/iso-codes/json/iso_639-3.json";
}

LanguageNames load_language_names(const std::filesystem::path& table) {
    std::ifstream in(table);
    if (!in) {
        throw std::runtime_error("Cannot read the language table " + table.string());
    }
    LanguageNames names;
    try {
        const auto document = nlohmann::json::parse(in);
        for (const auto& entry : document.at("639-3")) {
            names.emplace(entry.at("alpha_3").get<std::string>(),
                          entry.at("name").get<std::string>());
        }
    } catch (const nlohmann::json::exception& e) {
        // Malformed JSON, a missing key and a value of the wrong type all arrive here, and leave
        // as one runtime_error naming the file.
        throw std::runtime_error("The language table " + table.string() +
                                 " is not in the expected form: " + e.what());
    }
    return names;
}

// Codes without a name are skipped, and the set drops repeats. Spaces are not trimmed, so " fra"
// is looked up with its space.
std::set<std::string> language_names_of(std::string_view codes, const LanguageNames& names) {
    std::set<std::string> found;
    std::size_t start = 0;
    while (start <= codes.size() && !codes.empty()) {
        const auto comma = codes.find(',', start);
        // For "eng,fra" the first pass takes 0 to 3, the second starts at 4 and ends at 7, the
        // size.
        const auto end = comma == std::string_view::npos ? codes.size() : comma;
        if (auto name = names.find(std::string(codes.substr(start, end - start)));
            name != names.end()) {
            found.insert(name->second);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return found;
}

}  // namespace hotspot::gui
