/*
 * Rewrites apt source text and reads os-release text, working on strings alone and touching no
 * file. point_raspbian_source walks the text line by line, lets is_entry_line pick the lines that
 * may hold an address and replace_servers swap the server in them. Its server argument is meant to
 * come from package_mirror_server, which has no trailing slash, because the kept path begins with
 * one.
 */
#include "pipeline/package_sources.hpp"

#include <fmt/format.h>

#include <regex>
#include <stdexcept>

namespace hotspot {

namespace {

// scheme://host[:port] then a path whose last folder is "raspbian".
const std::regex& raspbian_uri() {
    // Group 1 is the server, group 2 the path that is kept. The lookahead demands a space or the
    // end after "raspbian", so /pub/raspbian/ matches while /raspbian-old/ and /raspbian/pool do
    // not.
    static const std::regex re(R"((https?://[^/\s\]]+)(/(?:[^\s/\]]+/)*raspbian/?)(?=\s|$))");
    return re;
}

// Copies the text between matches unchanged, with last marking how far it has got. The flag is
// only ever set, so it adds up over the lines of a file.
std::string replace_servers(const std::string& part, std::string_view server, bool& changed) {
    std::string out;
    auto begin = std::sregex_iterator(part.begin(), part.end(), raspbian_uri());
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out.append(part, last, static_cast<std::size_t>(it->position(0)) - last);
        out.append(server);
        out.append((*it)[2].str());
        last = static_cast<std::size_t>(it->position(0) + it->length(0));
        changed = true;
    }
    out.append(part, last);
    return out;
}

// A commented-out entry begins with "#" and is therefore left alone.
bool is_entry_line(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return false;
    }
    const std::string_view rest = line.substr(start);
    // One-line entries, and deb822's address field.
    return rest.starts_with("deb ") || rest.starts_with("deb-src ") || rest.starts_with("deb\t") ||
           rest.starts_with("URIs:");
}

}  // namespace

std::string package_mirror_server(std::string_view mirror) {
    std::string server(mirror);
    while (server.ends_with('/')) {
        server.pop_back();
    }
    // regex_match must cover the whole text, which keeps spaces, quotes, line breaks and paths out
    // of the package lists.
    static const std::regex rule(
        R"(https?://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?)");
    if (!std::regex_match(server, rule)) {
        throw std::invalid_argument(fmt::format(
            "The package_mirror setting \"{}\" must be a server address such as "
            "http://192.168.1.10:8080 (no path: the image's own path to its archive is kept)",
            mirror));
    }
    return server;
}

std::optional<std::string> point_raspbian_source(std::string_view text, std::string_view server) {
    std::string out;
    bool changed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_newline = end != std::string_view::npos;
        if (!has_newline) {
            end = text.size();
        }
        const std::string line(text.substr(start, end - start));
        out += is_entry_line(line) ? replace_servers(line, server, changed) : line;
        // A last line without a newline stays without one.
        if (has_newline) {
            out += '\n';
        }
        start = end + 1;
    }
    if (!changed) {
        return std::nullopt;
    }
    return out;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const auto eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        std::string value(line.substr(eq + 1));
        // Quotes go only as a matching pair; the length test keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        fields[std::string(line.substr(0, eq))] = value;
    }
    return fields;
}

}  // namespace hotspot
