#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace hotspot::flasher {

// "Flashing [=========           ] 45% eta 0m 12s": what one progress line
// reads for `done` of `total` bytes after `elapsed`.
std::string progress_line(const std::string& phase, std::uint64_t done, std::uint64_t total,
                          std::chrono::duration<double> elapsed);

// Prints the progress of one phase, one line per whole percent, so that a
// reader of the output (a pipe or a log file) always finds the last state
// on the last complete line. On a terminal the line is rewritten in place.
class ProgressReporter {
  public:
    ProgressReporter(std::string phase, std::uint64_t total, std::FILE* out);
    void update(std::uint64_t done);
    // Prints 100% (if not printed yet) and ends the line.
    void finish();

  private:
    std::string phase_;
    std::uint64_t total_;
    std::FILE* out_;
    bool terminal_;
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point started_;
};

// "1.5 GiB"
std::string human_size(std::uint64_t bytes);
// "1.5 GiB (1610612736 bytes)", or "1000 bytes"
std::string exact_size(std::uint64_t bytes);

}  // namespace hotspot::flasher
