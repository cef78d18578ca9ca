#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "target.hpp"

namespace hotspot::flasher {

// Counterfeit cards report more space than they have: writes beyond their
// real size are lost, or land over earlier data (the address wraps). A
// probe writes a unique block at spread positions across the reported
// size, reads each back with direct I/O and puts back what was there.

// What came back from one probed position: its own block, nothing of this
// probe's (lost), or the block written at another position (moved).
struct ProbeOutcome {
    std::uint64_t position = 0;
    enum class Kind { intact, lost, moved } kind = Kind::intact;
    std::uint64_t found_position = 0;  // for `moved`: where the block found was written
};

// The positions probed on a device of `size` bytes with blocks of `block`
// bytes: at least 64, evenly spaced by a power of two from 512 KiB in, and
// the last block.
std::vector<std::uint64_t> probe_positions(std::uint64_t size, std::uint64_t block);

// The capacity the outcomes show: the lowest position that cannot be the
// card's (a lost block; any but the lowest of blocks that share storage),
// or nothing when every block came back where it was written.
std::optional<std::uint64_t> capacity_found(const std::vector<ProbeOutcome>& outcomes);

// Probes a block device; nothing when it holds what it reports.
std::optional<std::uint64_t> probe_capacity(Target& target);

}  // namespace hotspot::flasher
