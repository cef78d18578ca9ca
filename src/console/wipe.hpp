#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The "wipe" tool: gives the card at --sdcard a fresh partition table with
// one FAT partition, after unmounting the card's volumes. Prints its help
// and returns 0 without arguments; otherwise returns the Etcher tool's exit
// status (2 for a usage error, 1 when the tool could not run at all or the
// card stays mounted).
int wipe_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
