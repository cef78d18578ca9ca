#pragma once

#include <string>
#include <vector>

#include "console/cli_options.hpp"

namespace hotspot {

// The `cli` tool: checks the user's choices and builds one image on this
// thread, or with --plan only shows what that build needs. `args` are the
// arguments after the word "cli". Returns the exit status (ExitStatus): 0 image finished
// (or catalogs listed, plan shown, help shown, with or without catalogs),
// 1 invalid input or environment or no master image, 2 no catalog, 3 image
// or card too small, 4 the build failed or the card was not written,
// 130 interrupted.
int cli_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
