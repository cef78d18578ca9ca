#pragma once

#include <string>

namespace hotspot {

inline constexpr const char* VERSION = "2.4.11";

// The version text shown by --version, the banner, the About box and the guest.
std::string get_version_str();

}  // namespace hotspot
