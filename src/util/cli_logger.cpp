#include "util/cli_logger.hpp"

#include <cmath>
#include <stdexcept>

#include "fmt/format.h"

namespace hotspot {

void CLILogger::p(std::string_view text, const char* color, std::string_view end) {
    std::string line;
    if (color != nullptr) {
        line = fmt::format("\x1b[00;{}m[{}] {}\x1b[00m", color, format_time_of_day(now()), text);
    } else {
        line = std::string(text);
    }
    std::lock_guard lock(out_mutex_);
    out_ << line << end << std::flush;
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
    std::lock_guard lock(out_mutex_);
    out_ << text << std::flush;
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
    err(fmt::format("Installation failed: {}", error));
}

void CLILogger::update() {
    const double pc = std::round(get_overall_progress() * 100);
    p(fmt::format("[STAGE {}: {} - {:.0f}%]", stage_numbers(), stage_name(), pc), "35", "\n");
}

}  // namespace hotspot
