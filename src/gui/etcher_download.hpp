#pragma once

// Where the Etcher dialog sends a person who asks for the latest Etcher: the
// release file for this host, found through the release badge, or the web
// site when that lookup fails.

#include <string>

#include "util/platform.hpp"

namespace hotspot::gui {

struct EtcherAddresses {
    std::string release_badge;  // JSON whose "value" is the latest tag
    std::string download_base;  // followed by "{tag}/{file name}"
    std::string web_site;       // where any failure leads
};

// The release file for the host, {v} being `version`.
std::string etcher_file_name(Platform host, const std::string& machine, const std::string& version);

// The download address of the latest release for the host, or the web site
// when the badge cannot be read or names no tag. Blocks while it asks.
std::string latest_etcher_address(const EtcherAddresses& addresses, Platform host,
                                  const std::string& machine);

// The host's machine name as the release files know it: "x86_64", "i686",
// "aarch64" ... (Windows: "AMD64", "x86" ...).
std::string host_machine();

}  // namespace hotspot::gui
