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

}  // namespace hotspot
