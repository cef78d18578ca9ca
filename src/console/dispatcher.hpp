#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The window's entry point, given the program name; returns the exit status.
using WindowMain = int (*)(const std::string& program);

// Runs the program for the given argument list (program name first) and
// returns its exit status. Only the first argument picks the tool; with no
// argument at all, `window` runs.
int dispatch(const std::vector<std::string>& args, WindowMain window);

}  // namespace hotspot
