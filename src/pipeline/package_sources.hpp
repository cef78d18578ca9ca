#pragma once

// The guest's own package sources, kept as the image ships them: a package
// mirror, when one is set, takes the place of the raspbian source's server
// only, in the one-line form (sources.list, *.list) or the deb822 form
// (*.sources) alike.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hotspot {

// The mirror setting as a server address ("http://10.0.2.2:8602"), without a
// trailing "/". Throws std::invalid_argument with the rule for anything else:
// the text goes into the guest's package lists.
std::string package_mirror_server(std::string_view mirror);

// `text` with the server of every raspbian source address (one whose path
// ends in "/raspbian/") replaced by `server`; nothing when no line names one.
std::optional<std::string> point_raspbian_source(std::string_view text, std::string_view server);

// The fields of /etc/os-release, quotes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace hotspot
