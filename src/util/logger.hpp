#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hotspot {

// What every long operation reports through. The console and the window each
// implement it; backend functions take a Logger* and never know which one.
class Logger {
  public:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger() = default;

    // A new step of the current stage.
    virtual void step(std::string_view text, std::string_view end = "\n") = 0;
    // An ordinary line, as is.
    virtual void std(std::string_view text, std::string_view end = "\n") = 0;
    virtual void err(std::string_view text, std::string_view end = "\n") = 0;
    virtual void succ(std::string_view text, std::string_view end = "\n") = 0;
    // Child-process output and dumps: no colour, no stamp, no line end added.
    virtual void raw_std(std::string_view text) = 0;
    // What is looked into when something went wrong and otherwise not read:
    // the calls of outside programs and their output, the guest's console,
    // error traces. The console shows them only when asked to (--verbose);
    // any other logger takes them as ordinary lines, and raw output.
    virtual void detail(std::string_view text, std::string_view end = "\n") { std(text, end); }
    virtual void raw_detail(std::string_view text) { raw_std(text); }
    // A progress line the next one overwrites.
    virtual void flash(std::string_view text) = 0;
    virtual bool on_tty() const = 0;
    // Whether the caller is the console, where sudo can prompt on the
    // terminal; the window and any other logger answer false.
    virtual bool is_console() const { return false; }
    // A text progress bar; a total of -1 means the total is not known.
    virtual void ascii_progressbar(double current, double total) = 0;

    // Run bookkeeping.
    virtual void start(bool will_write) = 0;
    virtual void stage(const std::string& stage_id) = 0;
    virtual void progress(std::optional<double> numerator, double denominator = 1) = 0;
    virtual void ansible(std::string_view line) = 0;
    virtual void complete() = 0;
    virtual void failed(std::string_view error = "?") = 0;
    virtual void summary() = 0;
    virtual void reset() = 0;
    virtual void update() = 0;
};

// No logger at all also means a terminal for sudo to prompt on.
inline bool is_console_caller(const Logger* logger) {
    return logger == nullptr || logger->is_console();
}

}  // namespace hotspot
