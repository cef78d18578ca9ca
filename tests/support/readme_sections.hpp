#pragma once

// The README's own sections, for the tests that run what it shows.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hotspot::testing {

// The README's section under the heading "## `heading`", up to the next
// one; empty when there is none.
inline std::string readme_section(const std::string& heading) {
    std::ifstream in(std::filesystem::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "README.md");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const auto begin = readme.find("\n## " + heading + "\n");
    if (begin == std::string::npos) {
        return "";
    }
    const auto end = readme.find("\n## ", begin + 1);
    return readme.substr(begin, end == std::string::npos ? end : end - begin);
}

}  // namespace hotspot::testing
