#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The "wipe" tool: gives the card at --sdcard a fresh partition table with
// one partition that fills it, holding a new FAT file system, after
// unmounting the card's volumes. Asks first on the terminal, naming the
// card's model and size, unless --yes is given; refuses without either.
// Prints its help and returns 0 without arguments; otherwise 0 once wiped,
// 2 for a usage error, 1 for anything else (no such card, no confirmation,
// a card too small, a writer that failed, a card that stays mounted), with
// the reason.
int wipe_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
