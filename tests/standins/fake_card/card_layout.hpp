#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace standin {

// How a counterfeit card maps what it reports onto the storage it has.
// `wrap`: offset x lands at x mod real (the address lines above the real
// size are not wired). `drop`: writes from the real size on vanish and read
// back as zeros.
enum class Mode { wrap, drop };

struct Layout {
    std::uint64_t reported = 0;
    std::uint64_t real = 0;
    Mode mode = Mode::wrap;
};

// A run of a request that maps onto one stretch of storage: `stored_at` is
// where it lives in the backing file, empty where the card keeps nothing.
struct Piece {
    std::uint64_t request_offset = 0;
    std::uint64_t length = 0;
    std::optional<std::uint64_t> stored_at;
};

// Cuts [offset, offset + size) at the real size and at every wrap point,
// so that each piece is one contiguous stretch of the backing file (or of
// nothing). The caller keeps the range within the reported size. `on_piece`
// returns 0 or a negative errno, which stops the walk and is returned.
template <typename OnPiece>
int for_each_piece(const Layout& layout, std::uint64_t offset, std::uint64_t size,
                   OnPiece&& on_piece) {
    std::uint64_t done = 0;
    while (done < size) {
        const std::uint64_t position = offset + done;
        const std::uint64_t left = size - done;
        Piece piece{done, left, std::nullopt};
        if (layout.mode == Mode::wrap) {
            const std::uint64_t stored = position % layout.real;
            piece.stored_at = stored;
            piece.length = std::min(left, layout.real - stored);
        } else if (position < layout.real) {
            piece.stored_at = position;
            piece.length = std::min(left, layout.real - position);
        }
        if (const int error = on_piece(piece); error != 0) {
            return error;
        }
        done += piece.length;
    }
    return 0;
}

}  // namespace standin
