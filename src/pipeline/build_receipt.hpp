#pragma once

// The receipt of one build: what was chosen and what went onto the image.

#include <filesystem>
#include <optional>

#include "content/content.hpp"
#include "pipeline/build_options.hpp"
#include "receipt/receipt.hpp"
#include "util/logger.hpp"

namespace hotspot {

// The receipt's choices and content items (no files yet). The choices name
// whether a password was set, never the password itself.
Receipt make_receipt(const BuildOptions& options, const ContentRecord& master,
                     const Collection& collection, bool has_branding, Logger* logger);

// NAME.receipt.json beside the image NAME.img.
std::filesystem::path side_receipt_path(const std::filesystem::path& image);

// Lists the files below the mounted data partition `root` into the receipt
// and writes the receipt and its page there.
void put_receipt_on_partition(Receipt& receipt, const std::filesystem::path& root, Logger* logger);

// Adds the finished image's size and SHA-256 and writes the receipt beside it.
void write_receipt_beside(Receipt& receipt, const std::filesystem::path& image, Logger* logger);

}  // namespace hotspot
