#pragma once

#include <string>
#include <vector>

namespace hotspot {

// The "receipt" tool: checks a built image, or a card it was written to,
// against the build receipt on its data partition (mounted read-only), and
// the image file itself against NAME.receipt.json beside it when there is
// one. Prints its help and returns 0 without arguments; returns 2 for a usage
// error, 1 for any mismatch, a missing file, no receipt, no data partition or
// no root rights, and 0 when everything matches.
int receipt_main(const std::string& program, const std::vector<std::string>& args);

}  // namespace hotspot
