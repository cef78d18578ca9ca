#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The "write" tool: writes an existing image onto one or more SD cards at
// once with the flasher, after unmounting each card's volumes: the image is
// read once, every card written in parallel and then validated on its own,
// and the end shows one line per card. A card that fails never stops the
// others. Returns 0 when every card holds the image, 1 when any failed
// (or could not be used), 2 for a usage error, 130 when interrupted.
int write_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
