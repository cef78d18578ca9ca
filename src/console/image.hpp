#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The "image" tool: makes a master image from the plain operating-system
// image. `args` are the arguments after the word "image". Returns the exit
// status.
int image_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
