#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hotspot {

// A SHA-256 digest fed piece by piece: for a file's digest taken while it is
// written or read, in one pass.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // Adds `size` zero bytes, as a hole or a skipped block reads.
    void update_zeros(std::uint64_t size);
    // The digest in lower-case hexadecimal; nothing may be added afterwards.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hotspot
