#include "transfer/aria2_output.hpp"

#include <fmt/format.h>

#include <regex>
#include <stdexcept>

#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

bool is_progress_summary(std::string_view line) {
    return line.starts_with("[#") && line.ends_with("]");
}

std::pair<std::int64_t, std::int64_t> parse_progress_bytes(const std::string& line) {
    static const std::regex bytes(R"(\s([0-9]+)B\/([0-9]+)B)");
    std::smatch match;
    if (!std::regex_search(line, match, bytes)) {
        return {1, -1};
    }
    try {
        return {std::stoll(match[1].str()), std::stoll(match[2].str())};
    } catch (const std::out_of_range&) {
        return {1, -1};  // more digits than any real file has
    }
}

std::optional<std::string> parse_completed_path(std::string_view line) {
    if (line.find("|OK  |") == std::string_view::npos ||
        line.find("[MEMORY]") != std::string_view::npos) {
        return std::nullopt;
    }
    // gid|stat|speed|%|path: the path is what follows the fourth bar, bars and all.
    std::size_t pos = 0;
    for (int bar = 0; bar < 4; ++bar) {
        pos = line.find('|', pos);
        if (pos == std::string_view::npos) {
            return std::nullopt;
        }
        ++pos;
    }
    const std::string_view path = trim(line.substr(pos));
    if (path.empty()) {
        return std::nullopt;
    }
    return std::string(path);
}

fs::path metalink_target(const std::string& reported, const fs::path& folder) {
    // aria2c resolves a relative folder against the working folder it shares with us.
    const fs::path where = fs::absolute(fs::path(reported)).lexically_normal();
    const fs::path name = where.filename();
    const fs::path base = fs::absolute(folder.empty() ? fs::path(".") : folder);
    if (reported.empty() || name.empty() || name == "." || name == ".." ||
        (base / name).lexically_normal() != where) {
        throw std::runtime_error(
            fmt::format("Refusing metalink target {}: it is not a file of the download folder {}",
                        reported, folder.string()));
    }
    return folder / name;
}

}  // namespace hotspot
