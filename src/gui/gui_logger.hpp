#pragma once

#include <gtkmm.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/component.hpp"
#include "util/progress.hpp"

namespace hotspot::gui {

// The run window's logger. A build calls it from its worker thread, which
// must never touch a widget: every change to the window is queued and run on
// the interface thread, in call order. The queue is drained in batches (at
// most one drain every kBatchInterval) so that a chatty build costs the
// main loop a few buffer inserts per second, not one per line.
class Logger : public ProgressHelper {
  public:
    static constexpr std::chrono::milliseconds kBatchInterval{50};
    static constexpr std::chrono::milliseconds kPulseInterval{50};
    // At most this many queued calls per turn of the main loop: a huge burst
    // goes in over several frames rather than in one long stall.
    static constexpr std::size_t kMaxOpsPerDrain = 20000;
    // The view shows the log's last lines, as a terminal's scrollback does:
    // laying out a view of every line of a long build would take seconds
    // after each burst, and hundreds of bytes a line. The whole log is kept
    // as text for copying.
    static constexpr std::size_t kViewLines = 5000;
    static constexpr std::size_t kViewTrimChunk = 500;

    // The run window's objects are found in `component` at the first drain,
    // so making the logger does not load the run window.
    explicit Logger(Component& component);
    // Drops what is still queued. The build thread must have ended.
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void step(std::string_view text, std::string_view end = "\n") override;
    void std(std::string_view text, std::string_view end = "\n") override;
    void err(std::string_view text, std::string_view end = "\n") override;
    void succ(std::string_view text, std::string_view end = "\n") override;
    void raw_std(std::string_view text) override;
    // Kept in the whole log; shown in the view only while the user asks for
    // the details.
    void detail(std::string_view text, std::string_view end = "\n") override;
    void raw_detail(std::string_view text) override;
    void flash(std::string_view) override {}
    bool on_tty() const override { return false; }
    void ascii_progressbar(double current, double total) override;

    void complete() override;
    void failed(std::string_view error = "?") override;
    void update() override;

    // Runs `action` on the interface thread after everything queued before.
    void queue(std::function<void()> action);
    // Runs what is queued now, on the interface thread (tests, and a build
    // start that must see the log emptied first).
    void drain();
    // Empties the log and forgets a failure; what is queued still lands
    // after this.
    void clear_log();

    // Shows or hides the detail lines, those already in the view included.
    void show_details(bool shown);
    // The log's whole text, also the lines the view no longer shows.
    std::string log_text();
    // How many lines the view holds, and the log.
    std::size_t view_line_count();
    std::size_t log_line_count() const { return log_lines_; }

    Glib::RefPtr<Gtk::TextBuffer> buffer();

    // The progress line of ascii_progressbar: nothing when it would repeat
    // the last one written.
    static std::string progress_line(double current, double total);

  private:
    enum class Kind { append, step_text, action };
    struct Op {
        Kind kind;
        std::string text;
        const char* tag = nullptr;  // of an append; none: untagged
        std::function<void()> action;
    };

    void push(Op op);
    void append(std::string_view text, std::string_view end, const char* tag);
    // Adds text at the end of the log and of the view (interface thread).
    void insert(const std::string& text, const char* tag);
    void schedule_locked(bool at_once = false);
    void drain_some(std::size_t limit);
    static gboolean on_drain(gpointer self);
    void refresh();
    void pulse();
    void end_on_success();
    void end_on_failure(const std::string& error);
    void ensure_tags();

    Component& component_;
    Glib::RefPtr<Gtk::TextBuffer> buffer_;
    std::string whole_log_;
    std::size_t view_lines_ = 0;  // line ends in the view
    std::size_t log_lines_ = 0;   // and in the whole log
    std::mutex queue_mutex_;
    std::deque<Op> queue_;
    guint drain_source_ = 0;  // the scheduled drain, 0 when none
    std::chrono::steady_clock::time_point last_drain_{};
    std::mutex line_mutex_;
    std::optional<std::string> last_progress_line_;
    sigc::connection pulse_timer_;
    // The build failed: the bar stands still where its stage stopped
    // (interface thread).
    bool failed_ = false;
    bool details_shown_ = false;
    double failed_fraction_ = 0;
};

}  // namespace hotspot::gui
