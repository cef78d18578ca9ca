#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hotspot {

// Reads a size text: a number, optionally followed by a unit. A bare number
// is bytes; KB, MB, GB, TB, PB are powers of 1000 and KiB, MiB, GiB, TiB, PiB
// powers of 1024. Case and blanks do not matter; single letters (K, M, G, T,
// P) are decimal; unit names may be written out ("8 gigabytes").
// Nothing when the text is not a size.
std::optional<std::int64_t> parse_size(std::string_view text);

// A size in binary units (KiB, MiB, ...) or, with binary false, decimal ones
// (KB, MB, ...), at most two decimals. A whole number of a decimal unit
// reads back through parse_size to the same bytes ("32 GB").
std::string human_readable_size(double size, bool binary = true);
// Same for a size text; "NaN" when parse_size cannot read it.
std::string human_readable_size(std::string_view size, bool binary = true);

// A time span such as "1 hour, 5 minutes and 3 seconds" or "2.5 seconds".
std::string human_timespan(double seconds);

}  // namespace hotspot
