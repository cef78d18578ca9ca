#pragma once

// What a card is, in words a person recognises it by before it is erased.

#include <cstdint>
#include <filesystem>
#include <string>

namespace hotspot {

// The maker and model a disk reports ("SanDisk Ultra"; an SD slot's card
// name), "loop device of FILE" for a loop device, "image file" for a
// regular file standing in for a card; empty when the host does not say
// (only Linux's /sys is read).
std::string card_model(const std::filesystem::path& device);

// A card's size as cards are sold, in decimal units with one decimal:
// "15.9 GB", "67.1 MB", "512 bytes".
std::string card_size_text(std::uint64_t bytes);

}  // namespace hotspot
