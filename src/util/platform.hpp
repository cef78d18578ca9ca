#pragma once

#include <string_view>

namespace hotspot {

// The host platforms the program knows. Code that builds command lines or
// parses tool output for a host decides on platform(), so the macOS and
// Windows paths run on any machine in tests.
enum class Platform { on_linux, on_darwin, on_win32 };

// The platform's name as the settings and messages use it: "linux",
// "darwin" or "win32".
std::string_view platform_name(Platform platform);

// The platform of one of those names; std::invalid_argument for another.
Platform platform_from_name(std::string_view name);

// The process-wide host platform: the build target's unless replaced.
Platform platform();

// Replaces the host platform (tests only), returning the one it replaces.
Platform set_platform(Platform platform);

// The platform of the build target.
Platform native_platform();

}  // namespace hotspot
