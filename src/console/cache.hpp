#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The `cache` tool: show, clean or reset the cache folder of a build folder.
// `args` are the arguments after the word "cache". Returns the exit status.
int cache_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
