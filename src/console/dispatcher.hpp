#pragma once

#include <string>
#include <vector>

namespace hotspot {

// Runs the program for the given argument list (program name first) and
// returns its exit status. Only the first argument picks the tool.
int dispatch(const std::vector<std::string>& args);

}  // namespace hotspot
