#pragma once

#include <iostream>
#include <mutex>
#include <ostream>

#include "util/progress.hpp"

namespace hotspot {

// The console logger: time-stamped, coloured lines on standard output.
class CLILogger : public ProgressHelper {
  public:
    explicit CLILogger(std::ostream& out = std::cout) : out_(out) {}

    void step(std::string_view text, std::string_view end = "\n") override;
    void std(std::string_view text, std::string_view end = "\n") override;
    void err(std::string_view text, std::string_view end = "\n") override;
    void succ(std::string_view text, std::string_view end = "\n") override;
    void raw_std(std::string_view text) override;
    void flash(std::string_view text) override;
    bool on_tty() const override { return true; }
    // Callers use flash() here: on_tty() is always true on the console.
    void ascii_progressbar(double current, double total) override;

    void complete() override;
    void failed(std::string_view error = "?") override;
    void update() override;

  protected:
    // Prints one line: coloured and time-stamped when a colour is given.
    void p(std::string_view text, const char* color, std::string_view end);

  private:
    std::mutex out_mutex_;
    std::ostream& out_;
};

}  // namespace hotspot
