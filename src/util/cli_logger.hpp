#pragma once

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "util/progress.hpp"

namespace hotspot {

// The console logger: time-stamped lines on standard output, coloured on a
// terminal only (a file or a pipe gets no escape sequences). Details (calls
// of outside programs, their output, traces) are written only when verbose.
// A terminal gets every line at once. A file (or standard output sent to a
// file or a pipe) gets the lines in blocks, each line at most a tenth of a
// second late: a command's output then costs a write per block, not per line.
class CLILogger : public ProgressHelper {
  public:
    explicit CLILogger(std::ostream& out = std::cout);
    // Writes what is still held back. A class deriving from this one must not
    // hand it a file stream of its own (it would be gone by then).
    ~CLILogger() override;

    void step(std::string_view text, std::string_view end = "\n") override;
    void std(std::string_view text, std::string_view end = "\n") override;
    void err(std::string_view text, std::string_view end = "\n") override;
    void succ(std::string_view text, std::string_view end = "\n") override;
    void raw_std(std::string_view text) override;
    void detail(std::string_view text, std::string_view end = "\n") override;
    void raw_detail(std::string_view text) override;
    void flash(std::string_view text) override;
    bool on_tty() const override { return true; }
    bool is_console() const override { return true; }
    // Callers use flash() here: on_tty() is always true on the console.
    void ascii_progressbar(double current, double total) override;

    // Off unless set: details stay out of the console.
    void set_verbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_; }
    // On by default for a terminal on standard output only.
    void set_colours(bool colours) { colours_ = colours; }

    void complete() override;
    void failed(std::string_view error = "?") override;
    void update() override;

  protected:
    // Prints one line: coloured and time-stamped when a colour is given.
    void p(std::string_view text, const char* color, std::string_view end);

  private:
    // Writes under the lock, then flushes now or soon.
    void write(std::string_view text, std::string_view end = {});
    void flush_soon();

    std::mutex out_mutex_;
    std::ostream& out_;
    bool verbose_ = false;
    bool colours_;
    std::optional<bool> line_by_line_;
    bool held_back_ = false;
    bool stopping_ = false;
    std::condition_variable flush_wanted_;
    std::thread flusher_;
};

}  // namespace hotspot
