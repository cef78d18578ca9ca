#pragma once

#include <string>
#include <vector>

namespace hotspot {

// `mirror serve FOLDER [--port N] [--bind ADDRESS]`: serves a mirror folder
// over HTTP until interrupted, after printing the settings file that points
// a build at it. `args` are the arguments after "serve". Returns the exit
// status.
int mirror_serve_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
