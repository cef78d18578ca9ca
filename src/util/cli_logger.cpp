#include "util/cli_logger.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "fmt/format.h"
#include "util/terminal.hpp"

namespace hotspot {
namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(100);

// Whether each line must be flushed as it comes: on a terminal someone
// watches; a string stream has nothing to flush.
bool line_by_line(std::ostream& out) {
    if (&out == &std::cout) {
        return stdout_is_terminal();
    }
    return dynamic_cast<std::ofstream*>(&out) == nullptr;
}

}  // namespace

CLILogger::CLILogger(std::ostream& out)
    : out_(out), colours_(&out == &std::cout && stdout_is_terminal()) {}

CLILogger::~CLILogger() {
    {
        std::lock_guard lock(out_mutex_);
        stopping_ = true;
    }
    flush_wanted_.notify_one();
    if (flusher_.joinable()) {
        flusher_.join();
    }
}

void CLILogger::write(std::string_view text, std::string_view end) {
    std::lock_guard lock(out_mutex_);
    out_ << text << end;
    // Decided here, not in the constructor: a derived class may hand over a
    // stream of its own that is not built yet at that time.
    if (!line_by_line_) {
        line_by_line_ = line_by_line(out_);
    }
    if (*line_by_line_) {
        out_ << std::flush;
    } else {
        flush_soon();
    }
}

// Called with the lock held. One thread, started with the first held-back
// line, flushes a short while after a line is held back.
void CLILogger::flush_soon() {
    if (held_back_) {
        return;
    }
    held_back_ = true;
    if (flusher_.joinable()) {
        flush_wanted_.notify_one();
        return;
    }
    flusher_ = std::thread([this] {
        std::unique_lock lock(out_mutex_);
        while (true) {
            flush_wanted_.wait(lock, [this] { return held_back_ || stopping_; });
            flush_wanted_.wait_for(lock, kFlushDelay, [this] { return stopping_; });
            if (held_back_) {
                out_ << std::flush;
                held_back_ = false;
            }
            if (stopping_) {
                return;
            }
        }
    });
}

void CLILogger::p(std::string_view text, const char* color, std::string_view end) {
    std::string line;
    if (color != nullptr && colours_) {
        line = fmt::format("\x1b[00;{}m[{}] {}\x1b[00m", color, format_time_of_day(now()), text);
    } else if (color != nullptr) {
        line = fmt::format("[{}] {}", format_time_of_day(now()), text);
    } else {
        line = std::string(text);
    }
    write(line, end);
}

void CLILogger::step(std::string_view text, std::string_view end) {
    p(fmt::format("--> {}", text), "34", end);
}

void CLILogger::std(std::string_view text, std::string_view end) {
    p(text, nullptr, end);
}

void CLILogger::err(std::string_view text, std::string_view end) {
    p(text, "31", end);
}

void CLILogger::succ(std::string_view text, std::string_view end) {
    p(text, "32", end);
}

void CLILogger::raw_std(std::string_view text) {
    write(text);
}

void CLILogger::detail(std::string_view text, std::string_view end) {
    if (verbose_) {
        std(text, end);
    }
}

void CLILogger::raw_detail(std::string_view text) {
    if (verbose_) {
        raw_std(text);
    }
}

void CLILogger::flash(std::string_view text) {
    raw_std(fmt::format("{}\r", text));
}

void CLILogger::ascii_progressbar(double, double) {
    throw std::logic_error("the console logger draws progress with flash()");
}

void CLILogger::complete() {
    ProgressHelper::complete();
    succ("Installation succeded.");
}

void CLILogger::failed(std::string_view error) {
    ProgressHelper::failed(error);
    // What went on before the failure is in the details, when they are not shown.
    err(fmt::format("Installation failed: {}{}", error,
                    verbose_ ? ""
                             : " (run it again with --verbose to see every program it called "
                               "and the error's trace)"));
}

void CLILogger::update() {
    const double pc = std::round(get_overall_progress() * 100);
    p(fmt::format("[STAGE {}: {} - {:.0f}%]", stage_numbers(), stage_name(), pc), "35", "\n");
}

}  // namespace hotspot
