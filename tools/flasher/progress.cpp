/*
 * Turns byte counts into progress lines and readable sizes. The reporter keeps the last percent it
 * printed and hands a line to the formatter when that number changes, so frequent updates cost
 * little output.
 */
#include "progress.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace hotspot::flasher {

std::string progress_line(const std::string& phase, std::uint64_t done, std::uint64_t total,
                          std::chrono::duration<double> elapsed) {
    constexpr int kWidth = 20;
    const double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    // Truncated, so the bar is full only at the end: 0.47 * 20 = 9.4 gives 9 cells.
    const int filled = static_cast<int>(fraction * kWidth);
    const int percent = static_cast<int>(fraction * 100);
    long eta = 0;
    if (done > 0 && done < total) {
        // Assumes the average speed so far holds: 30 s at a quarter done gives 30 * (4 - 1) = 90,
        // shown as 1m 30s.
        eta = std::lround(elapsed.count() * (1 / fraction - 1));
    }
    return fmt::format("{} [{}{}] {}% eta {}m {}s", phase, std::string(filled, '='),
                       std::string(kWidth - filled, ' '), percent, eta / 60, eta % 60);
}

ProgressReporter::ProgressReporter(std::string phase, std::uint64_t total, std::FILE* out)
    : phase_(std::move(phase)),
      total_(total),
      out_(out),
      terminal_(::isatty(::fileno(out)) == 1),
      started_(std::chrono::steady_clock::now()) {
    // Shows the phase at once; last_percent_ starts at -1, so this first line is printed.
    update(0);
}

void ProgressReporter::update(std::uint64_t done) {
    const int percent = total_ == 0 ? 100 : static_cast<int>(done * 100 / total_);
    if (percent == last_percent_) {
        return;
    }
    last_percent_ = percent;
    const std::string line =
        progress_line(phase_, done, total_, std::chrono::steady_clock::now() - started_);
    std::fputs(terminal_ ? ("\r" + line).c_str() : (line + "\n").c_str(), out_);
    std::fflush(out_);
}

void ProgressReporter::finish() {
    update(total_);
    if (terminal_) {
        std::fputs("\n", out_);
        std::fflush(out_);
    }
}

std::string human_size(std::uint64_t bytes) {
    static constexpr std::array<const char*, 5> kUnits = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The last unit takes whatever is left, so 2048 TiB stays "2048.0 TiB"; 1536 bytes become "1.5
    // KiB".
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} bytes", bytes)
                     : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string exact_size(std::uint64_t bytes) {
    return bytes < 1024 ? human_size(bytes)
                        : fmt::format("{} ({} bytes)", human_size(bytes), bytes);
}

}  // namespace hotspot::flasher
