/*
 * Repairs, cuts and trims the text that programs print, and quotes arguments for a shell.
 * to_valid_utf8 copies ASCII itself and hands any other byte to measure, which checks the sequence
 * against the ranges shape_of gives for its lead byte. LineSplitter carries an unfinished line and
 * one flag from chunk to chunk, so chunks must come in order with finish after the last;
 * split_lines does both for a text that is already whole. The trims return views into their input
 * and must not outlive it.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace hotspot {
namespace {

struct SequenceShape {
    std::size_t length;      // bytes in the whole sequence, 0 when the lead byte is invalid
    std::uint8_t second_lo;  // the second byte's range is narrower for some leads
    std::uint8_t second_hi;  // (no overlong forms, no surrogates, nothing past U+10FFFF)
};

SequenceShape shape_of(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    // Must stand before the E1 to EF test, which also takes 0xED and would let surrogates through:
    // ED A0 80 would be U+D800.
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    // Continuation bytes, C0, C1 and F5 upwards start no sequence. ASCII ends up here too, so the
    // caller has to deal with it first.
    return {0, 0, 0};
}

// Bytes of a well-formed sequence starting at `at`, or the length of the
// maximal invalid subpart there as a negative number.
std::ptrdiff_t measure(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    const SequenceShape shape = shape_of(lead);
    if (shape.length == 0) {
        return -1;
    }
    std::size_t taken = 1;
    for (; taken < shape.length; ++taken) {
        // Input that stops inside a sequence: E2 82 at the end gives -2, so both bytes become one
        // U+FFFD.
        if (at + taken >= bytes.size()) {
            return -static_cast<std::ptrdiff_t>(taken);
        }
        const auto b = static_cast<std::uint8_t>(bytes[at + taken]);
        const std::uint8_t lo = taken == 1 ? shape.second_lo : 0x80;
        const std::uint8_t hi = taken == 1 ? shape.second_hi : 0xBF;
        // The offending byte is not counted, so it is read again as a possible lead: E2 41 gives
        // -1 and the "A" survives.
        if (b < lo || b > hi) {
            return -static_cast<std::ptrdiff_t>(taken);
        }
    }
    return static_cast<std::ptrdiff_t>(taken);
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        // Never 0, so each round moves `i` forward and the loop ends.
        const std::ptrdiff_t n = measure(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append(replacement_character);
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

void LineSplitter::feed(std::string_view chunk, std::vector<std::string>& out) {
    for (const char c : chunk) {
        if (after_cr_) {
            // Only the byte right after a "\r" can belong to it: "a\r\n\nb" gives "a", "" and then
            // "b" as the partial line.
            after_cr_ = false;
            if (c == '\n') {
                continue;
            }
        }
        if (c == '\n' || c == '\r') {
            out.push_back(std::move(buffer_));
            // A moved-from string holds an unspecified value, so it is emptied before the next
            // line.
            buffer_.clear();
            after_cr_ = c == '\r';
        } else {
            buffer_.push_back(c);
        }
    }
}

void LineSplitter::finish(std::vector<std::string>& out) {
    // Text that ends with a line end gives no extra empty line: "a\n" is one line.
    if (!buffer_.empty()) {
        out.push_back(std::move(buffer_));
        buffer_.clear();
    }
    after_cr_ = false;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    LineSplitter splitter;
    splitter.feed(text, lines);
    splitter.finish(lines);
    return lines;
}

std::string_view trim(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) {
        return {};
    }
    // Some character is kept, so the last one exists too: "  ab " has first 2 and last 3, hence
    // length 2.
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string_view trim_right(std::string_view text, std::string_view characters) {
    const auto last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string erase_all(std::string text, std::string_view part) {
    // An empty part is found everywhere and erasing it changes nothing, so the loop would never
    // end.
    if (part.empty()) {
        return text;
    }
    // With "xxaabb" and "ab", the match at 3 is erased, the search resumes at 3 - 2 + 1 = 2 and
    // finds the "ab" just formed.
    for (auto at = text.find(part); at != std::string::npos;) {
        text.erase(at, part.size());
        // Nothing before `at` matched; a new match must reach into the gap.
        at = text.find(part, at >= part.size() ? at - part.size() + 1 : 0);
    }
    return text;
}

std::string shell_quote(std::string_view arg) {
    if (arg.empty()) {
        return "''";
    }
    const auto plain = [](char c) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum || std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    if (std::all_of(arg.begin(), arg.end(), plain)) {
        return std::string(arg);
    }
    std::string out = "'";
    // it's becomes 'it'"'"'s', since nothing can escape a quote inside single quotes.
    for (const char c : arg) {
        if (c == '\'') {
            // Out of the quotes, a double-quoted quote, back in.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string shell_command(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        // Still empty only before the first argument, because even an empty one adds ''.
        if (!out.empty()) {
            out += ' ';
        }
        out += shell_quote(arg);
    }
    return out;
}

}  // namespace hotspot
