#pragma once

#include <string>
#include <vector>

namespace hotspot {

// `mirror make FOLDER SOURCE...`, `mirror serve FOLDER [--port N]` and
// `mirror export --build FOLDER OUT`: the content mirror for builds without
// the internet. Returns the exit status.
int mirror_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
