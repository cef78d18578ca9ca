#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace hotspot::flasher {

struct Options {
    std::vector<std::string> devices;
    std::string image;
    bool validate = false;
    bool yes = false;
    bool reread = false;
};

// Writes the image onto every device at once: the image is read once, each
// card written on a thread of its own and then validated on its own; a card
// that fails is dropped and the others go on. Prints progress ("Flashing",
// "Validating") and one line per card at the end. 0 when every card holds
// the image, 1 when any failed, 128 + the signal when stopped by one.
int flash(const Options& options, const std::atomic<bool>& stop, const std::atomic<int>& signal);

}  // namespace hotspot::flasher
