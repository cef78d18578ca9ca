#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace hotspot::flasher {

// A 128-bit digest of one chunk: far faster than reading the image again,
// and a bit error on a card changes it as surely as a comparison would see.
struct Digest {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Digest&) const = default;
};

Digest digest_of(const char* data, std::size_t length);

// The digest of every chunk written, by its offset: what validation checks
// each card against, so that the image is read once however many cards
// there are and however far apart their validations run.
class DigestTable {
  public:
    void put(std::uint64_t offset, std::size_t length, Digest digest);
    // Nothing when no chunk of that offset and length was written.
    std::optional<Digest> get(std::uint64_t offset, std::size_t length) const;

  private:
    struct Entry {
        std::size_t length = 0;
        Digest digest;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace hotspot::flasher
