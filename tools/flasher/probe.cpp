#include "probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "copier.hpp"

namespace hotspot::flasher {
namespace {

constexpr std::size_t kPositions = 64;
// Every position is this far into its step: the first one falls in the gap
// before a card's first partition, clear of the partition tables.
constexpr std::uint64_t kOffset = 512 << 10;
constexpr char kMagic[8] = {'Q', 'H', 'P', 'R', 'O', 'B', 'E', '1'};

// A block's stamp: the magic, this run's nonce, the block's position, then
// bytes drawn from both, so that any lost part of it shows.
struct Stamp {
    std::uint64_t nonce;
    std::uint64_t position;
};

void fill_stamp(char* block, std::size_t size, Stamp stamp) {
    std::memcpy(block, kMagic, sizeof kMagic);
    std::memcpy(block + 8, &stamp.nonce, 8);
    std::memcpy(block + 16, &stamp.position, 8);
    std::mt19937_64 random(stamp.nonce ^ (stamp.position * 0x9e3779b97f4a7c15ULL));
    for (std::size_t i = 24; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(block + i, &word, 8);
    }
}

// The position whose stamp of this run the block holds, if it holds one.
std::optional<std::uint64_t> stamp_position(const char* block, std::size_t size,
                                            std::uint64_t nonce) {
    std::uint64_t found_nonce = 0;
    std::uint64_t position = 0;
    std::memcpy(&found_nonce, block + 8, 8);
    std::memcpy(&position, block + 16, 8);
    if (std::memcmp(block, kMagic, sizeof kMagic) != 0 || found_nonce != nonce) {
        return std::nullopt;
    }
    std::vector<char> expected(size);
    fill_stamp(expected.data(), size, {nonce, position});
    if (std::memcmp(block, expected.data(), size) != 0) {
        return std::nullopt;
    }
    return position;
}

}  // namespace

std::vector<std::uint64_t> probe_positions(std::uint64_t size, std::uint64_t block) {
    std::vector<std::uint64_t> positions;
    if (size < kOffset + block) {
        return positions;
    }
    // A power of two, so that a card whose addresses wrap at a multiple of
    // it (as they do at a power of two) sends one probed block onto another.
    std::uint64_t step = block;
    while (step * 2 <= size / kPositions) {
        step *= 2;
    }
    for (std::uint64_t at = kOffset; at + block <= size; at += step) {
        positions.push_back(at);
    }
    const std::uint64_t last = (size - block) / block * block;
    if (positions.back() != last) {
        positions.push_back(last);
    }
    return positions;
}

std::optional<std::uint64_t> capacity_found(const std::vector<ProbeOutcome>& outcomes) {
    std::optional<std::uint64_t> bound;
    auto lower = [&](std::uint64_t at) { bound = bound ? std::min(*bound, at) : at; };
    // Positions that came back holding each other's blocks share storage:
    // of each such group, only the lowest can be the card's own.
    std::map<std::uint64_t, std::uint64_t> group_of;  // position -> lowest of its group
    std::function<std::uint64_t(std::uint64_t)> find = [&](std::uint64_t at) {
        const auto found = group_of.find(at);
        if (found == group_of.end() || found->second == at) {
            return at;
        }
        return found->second = find(found->second);
    };
    for (const auto& o : outcomes) {
        if (o.kind == ProbeOutcome::Kind::lost) {
            lower(o.position);
        } else if (o.kind == ProbeOutcome::Kind::moved) {
            const std::uint64_t a = find(o.position);
            const std::uint64_t b = find(o.found_position);
            group_of[a] = group_of[b] = std::min(a, b);
            group_of.try_emplace(o.position, std::min(a, b));
            group_of.try_emplace(o.found_position, std::min(a, b));
        }
    }
    std::map<std::uint64_t, std::vector<std::uint64_t>> groups;
    for (const auto& [at, ignored] : group_of) {
        groups[find(at)].push_back(at);  // in order: the map is sorted
    }
    for (const auto& [lowest, members] : groups) {
        if (members.size() >= 2) {
            lower(members[1]);
        }
    }
    return bound;
}

std::optional<std::uint64_t> probe_capacity(Target& target) {
    const std::size_t block = std::max<std::size_t>(4096, target.alignment());
    const auto positions = probe_positions(target.size(), block);
    if (positions.empty()) {
        return std::nullopt;
    }
    const std::uint64_t nonce = std::random_device{}() * 0x100000001ULL ^ std::random_device{}();
    const int fd = target.direct_fd();
    Buffer scratch = aligned_buffer(block);
    // What each block held, put back at the end: the probe leaves the card
    // as it found it (beyond the image too), whatever it finds.
    std::vector<std::string> saved;
    saved.reserve(positions.size());
    for (const auto at : positions) {
        const std::size_t got = pread_all(fd, scratch.get(), block, at, target.path());
        saved.emplace_back(scratch.get(), got);
    }
    std::vector<ProbeOutcome> outcomes(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        outcomes[i].position = positions[i];
        fill_stamp(scratch.get(), block, {nonce, positions[i]});
        try {
            pwrite_all(fd, scratch.get(), block, positions[i], target.path());
        } catch (const FlashError&) {
            outcomes[i].kind = ProbeOutcome::Kind::lost;
        }
    }
    target.sync();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (outcomes[i].kind != ProbeOutcome::Kind::intact) {
            continue;
        }
        std::optional<std::uint64_t> found;
        try {
            if (pread_all(fd, scratch.get(), block, positions[i], target.path()) == block) {
                found = stamp_position(scratch.get(), block, nonce);
            }
        } catch (const FlashError&) {
        }
        if (!found) {
            outcomes[i].kind = ProbeOutcome::Kind::lost;
        } else if (*found != positions[i]) {
            outcomes[i].kind = ProbeOutcome::Kind::moved;
            outcomes[i].found_position = *found;
        }
    }
    // In reverse, so that on a card whose addresses wrap the lowest
    // positions, which are real, end up holding what they held.
    for (std::size_t i = positions.size(); i-- > 0;) {
        std::memset(scratch.get(), 0, block);
        std::memcpy(scratch.get(), saved[i].data(), saved[i].size());
        try {
            pwrite_all(fd, scratch.get(), block, positions[i], target.path());
        } catch (const FlashError&) {
        }
    }
    target.sync();
    return capacity_found(outcomes);
}

}  // namespace hotspot::flasher
