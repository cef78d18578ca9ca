/*
 * Turns sizes and time spans into text, and reads size text back into bytes. Parsing splits off a
 * sign, a number and a unit, then scales the number by the unit's power of 1000 or 1024.
 * Formatting divides until the value fits a unit, then drops needless zeros. For whole decimal
 * sizes it runs the parser on its own output and adds decimals until the bytes match, so the two
 * must agree on unit names.
 */
#include "util/humanize.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "fmt/format.h"
#include "util/text.hpp"

namespace hotspot {
namespace {

struct Prefix {
    const char* letter;   // "k"
    const char* word;     // "kilo"
    const char* bletter;  // "ki"
    const char* bword;    // "kibi"
};

// The position sets the power: entry i stands for 1000 or 1024 to the power i + 1, so the order
// must stay and a larger prefix goes at the end.
constexpr std::array<Prefix, 5> kPrefixes = {{
    {"k", "kilo", "ki", "kibi"},
    {"m", "mega", "mi", "mebi"},
    {"g", "giga", "gi", "gibi"},
    {"t", "tera", "ti", "tebi"},
    {"p", "peta", "pi", "pebi"},
}};

// Bytes per unit for a lower-cased unit name: "g", "gb", "gigabytes", "gib", "gibibyte"...
std::optional<double> multiplier(std::string unit) {
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit.empty() || unit == "b" || unit == "byte" || unit == "bytes") {
        return 1.0;
    }
    // "mib" matches at i = 1 and gives 1024 squared, 1048576; "m" and "mb" give 1000000.
    for (size_t i = 0; i < kPrefixes.size(); ++i) {
        const auto& p = kPrefixes[i];
        const auto power = static_cast<double>(i + 1);
        const std::string letter = p.letter, word = p.word, bletter = p.bletter, bword = p.bword;
        if (unit == letter || unit == letter + "b" || unit == word + "byte" ||
            unit == word + "bytes") {
            return std::pow(1000.0, power);
        }
        if (unit == bletter || unit == bletter + "b" || unit == bword + "byte" ||
            unit == bword + "bytes") {
            return std::pow(1024.0, power);
        }
    }
    return std::nullopt;
}

// decimals must be at least 1: without a point, the zeros of a whole number would go too, making
// 100 into 1. With two, 2.50 becomes 2.5 and 3.00 becomes 3.
std::string trim_decimals(double value, int decimals = 2) {
    std::string text = fmt::format("{:.{}f}", value, decimals);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

std::string plural(double n, const char* word) {
    const std::string number = trim_decimals(n);
    // The printed number decides, not n: 1.001 prints as 1 and takes the singular.
    return fmt::format("{} {}{}", number, word, number == "1" ? "" : "s");
}

}  // namespace

std::optional<std::int64_t> parse_size(std::string_view text) {
    text = trim(text);
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts no plus.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    size_t end = 0;
    bool digits = false;
    bool dot = false;
    while (end < text.size()) {
        const char c = text[end];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            // Exponents are not read: in "1e3" the scan stops at the e, and "e3" is then no known
            // unit.
            break;
        }
        ++end;
    }
    if (!digits) {
        return std::nullopt;
    }
    double number = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, number);
    if (ec != std::errc() || ptr != text.data() + end) {
        return std::nullopt;
    }
    const auto factor = multiplier(std::string(trim(text.substr(end))));
    if (!factor) {
        return std::nullopt;
    }
    const double bytes = std::round(number * *factor);
    // Keeps the value under the int64 limit of about 9.223e18, since casting a larger double is
    // undefined.
    if (!std::isfinite(bytes) || bytes > 9.2e18) {
        return std::nullopt;
    }
    const auto whole = static_cast<std::int64_t>(bytes);
    return negative ? -whole : whole;
}

std::string human_readable_size(double size, bool binary) {
    if (std::isnan(size)) {
        return "NaN";
    }
    if (size < 0) {
        return "-\u00A0" + human_readable_size(-size, binary);
    }
    static const char* const kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    static const char* const kDecimal[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    const double base = binary ? 1024.0 : 1000.0;
    if (size < base) {
        return plural(size, "byte");
    }
    int index = -1;
    double value = size;
    // index stops at 5, the last unit, so a larger value just keeps a larger number: 5e21 bytes
    // print as "5000 EB".
    while (value >= base && index < 5) {
        value /= base;
        ++index;
    }
    // 1023.999 KiB would print as "1024 KiB": step up instead.
    if (trim_decimals(value) == trim_decimals(base) && index < 5) {
        value /= base;
        ++index;
    }
    const char* unit = binary ? kBinary[index] : kDecimal[index];
    std::string text = fmt::format("{} {}", trim_decimals(value), unit);
    // Stored sizes are written in decimal units and read back: keep a whole
    // number of bytes exact ("1.234 TB", not "1.23 TB").
    if (!binary && std::floor(size) == size) {
        // Each unit step is three digits, so 3 * (index + 1) decimals reach down to a single byte.
        // 1234000000000 first gives "1.23 TB", which reads back as 1230000000000; three decimals
        // give "1.234 TB" and match.
        for (int decimals = 3; decimals <= 3 * (index + 1) && parse_size(text) != size;
             ++decimals) {
            text = fmt::format("{} {}", trim_decimals(value, decimals), unit);
        }
    }
    return text;
}

std::string human_readable_size(std::string_view size, bool binary) {
    const auto bytes = parse_size(size);
    if (!bytes) {
        return "NaN";
    }
    return human_readable_size(static_cast<double>(*bytes), binary);
}

std::string human_timespan(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        seconds = 0;
    }
    if (seconds < 60) {
        return plural(seconds, "second");
    }
    struct Part {
        const char* word;
        long long length;
    };
    static const Part kParts[] = {
        {"week", 604800}, {"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
    // At least 60 here, so the loop leaves at least one piece and front() is valid. 3903 gives "1
    // hour, 5 minutes and 3 seconds".
    long long rest = std::llround(seconds);
    std::vector<std::string> pieces;
    for (const auto& part : kParts) {
        const long long count = rest / part.length;
        rest %= part.length;
        if (count > 0) {
            pieces.push_back(plural(static_cast<double>(count), part.word));
        }
    }
    std::string text = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) {
        text += (i + 1 == pieces.size() ? " and " : ", ") + pieces[i];
    }
    return text;
}

}  // namespace hotspot
