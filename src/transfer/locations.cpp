/*
 * Tells web addresses, file addresses and plain paths apart by their prefix and joins a relative
 * reference to its base as text. resolve_location tries the cases in order: a reference with a
 * scheme, a web base, then a local base read through local_file_of. Web results are
 * percent-encoded, while file addresses carry the raw path, so local_file_of only has to cut the
 * prefix.
 */
#include "transfer/locations.hpp"

#include <fmt/format.h>

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileScheme = "file://";

bool has_scheme(const std::string& location) {
    const auto colon = location.find("://");
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = location[i];
        const bool scheme_char =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!scheme_char) {
            return false;
        }
    }
    return true;
}

// Keeps the characters a path segment may hold as they are, and "/".
std::string percent_encode_path(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        // The unsigned byte gives exactly two hex digits: a space becomes "%20". "%" and "?" are
        // encoded too, so a reference counts as a raw name.
        out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

bool is_web_location(const std::string& location) {
    return location.starts_with("http://") || location.starts_with("https://");
}

std::optional<fs::path> local_file_of(const std::string& location) {
    if (location.starts_with(kFileScheme)) {
        return fs::path(location.substr(kFileScheme.size()));
    }
    if (has_scheme(location) || location.empty()) {
        return std::nullopt;
    }
    return fs::path(location);
}

std::string resolve_location(const std::string& base, const std::string& reference) {
    if (has_scheme(reference)) {
        return reference;
    }
    if (is_web_location(base)) {
        const auto authority_start = base.find("://") + 3;
        // Query and fragment of the base never take part.
        const auto path_start = base.find('/', authority_start);
        // Without a slash after the host, path_start is npos and the whole base becomes the
        // origin.
        const std::string origin = base.substr(0, path_start);
        if (reference.starts_with('/')) {
            return origin + percent_encode_path(reference);
        }
        std::string base_path = path_start == std::string::npos ? "/" : base.substr(path_start);
        // Cut before rfind, or a slash in the query would pass for a folder: "/a/b.txt?x=1/2"
        // gives "/a/b.txt", then "/a/".
        base_path = base_path.substr(0, base_path.find_first_of("?#"));
        const std::string folder = base_path.substr(0, base_path.rfind('/') + 1);
        return origin + folder + percent_encode_path(reference);
    }
    const auto base_file = local_file_of(base);
    if (!base_file) {
        return reference;  // a base we cannot resolve against: the reference stands
    }
    const fs::path target = fs::path(reference).is_absolute()
                                ? fs::path(reference)
                                : fs::absolute(*base_file).parent_path() / reference;
    return std::string(kFileScheme) + target.lexically_normal().string();
}

}  // namespace hotspot
