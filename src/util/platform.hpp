#pragma once

#include <string>

namespace hotspot {

// The host platform as a process-wide name: "linux", "darwin" or "win32".
// Code that builds command lines or parses tool output for a host decides on
// this value, so the macOS and Windows paths run on any machine in tests.
const std::string& platform();

// Replaces the platform name (tests only; the program keeps the build
// target's), returning the name it replaces.
std::string set_platform(std::string name);

// The platform name of the build target.
std::string native_platform();

}  // namespace hotspot
