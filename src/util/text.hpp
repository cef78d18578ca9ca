#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hotspot {

// Child programs print whatever bytes they like; the log and the callers want
// text. Every ill-formed UTF-8 sequence becomes one U+FFFD per maximal invalid
// subpart, so a stray Latin-1 byte costs one character and never an exception.
std::string to_valid_utf8(std::string_view bytes);

// Cuts a byte stream into lines as they arrive. "\n", "\r\n" and a lone "\r"
// all end a line; a "\r" ends its line at once (a prompt must not wait for the
// next byte), and a "\n" that follows it in a later chunk is then dropped.
class LineSplitter {
  public:
    // Appends to `out` every line completed by `chunk`, without its line end.
    void feed(std::string_view chunk, std::vector<std::string>& out);
    // The unfinished last line, if any, as a line of its own; empties the buffer.
    void finish(std::vector<std::string>& out);
    // Text received after the last line end.
    const std::string& partial() const { return buffer_; }

  private:
    std::string buffer_;
    bool after_cr_ = false;
};

// All the lines of a finished output, split as LineSplitter does.
std::vector<std::string> split_lines(std::string_view text);

// What to_valid_utf8 puts in place of each invalid sequence: U+FFFD.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The characters isspace takes in the "C" locale.
inline constexpr std::string_view ascii_whitespace = " \t\n\v\f\r";

// `text` without the `characters` at its two ends, or at its end only.
std::string_view trim(std::string_view text, std::string_view characters = ascii_whitespace);
std::string_view trim_right(std::string_view text, std::string_view characters = ascii_whitespace);

// One argument as a POSIX shell reads it back unchanged: as it is when
// every character is plain, else in single quotes (an empty one as '').
std::string shell_quote(std::string_view arg);
// The arguments quoted one by one and joined by blanks: a command line for
// a shell, such as the guest's over SSH.
std::string shell_command(const std::vector<std::string>& args);

// `text` without any occurrence of `part`, including those that the erasing
// itself brings together: nothing of it is left afterwards.
std::string erase_all(std::string text, std::string_view part);

}  // namespace hotspot
