/*
 * Computes 128-bit chunk digests and keeps them in a table by offset, under a lock so that threads
 * can share it.
 */
#include "digests.hpp"

#include <xxhash.h>

namespace hotspot::flasher {

Digest digest_of(const char* data, std::size_t length) {
    const XXH128_hash_t hash = XXH3_128bits(data, length);
    return {hash.low64, hash.high64};
}

void DigestTable::put(std::uint64_t offset, std::size_t length, Digest digest) {
    std::lock_guard lock(mutex_);
    // A chunk put again at the same offset replaces the earlier entry.
    entries_[offset] = {length, digest};
}

std::optional<Digest> DigestTable::get(std::uint64_t offset, std::size_t length) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(offset);
    if (found == entries_.end() || found->second.length != length) {
        return std::nullopt;
    }
    return found->second.digest;
}

}  // namespace hotspot::flasher
