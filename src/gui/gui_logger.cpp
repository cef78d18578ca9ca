#include "gui/gui_logger.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "fmt/format.h"

namespace hotspot::gui {
namespace {

constexpr int kBarWidth = 58;  // dots between the brackets
constexpr double kPulseStep = 0.035;
constexpr std::size_t kFailedStepLength = 50;  // characters of the error in the step line

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    const Glib::ustring u(text);
    return u.size() <= count ? text : std::string(u.substr(0, count));
}

}  // namespace

Logger::Logger(Component& component) : component_(component) {}

Logger::~Logger() {
    pulse_timer_.disconnect();
    std::lock_guard lock(queue_mutex_);
    if (drain_source_ != 0) {
        g_source_remove(drain_source_);
        drain_source_ = 0;
    }
    queue_.clear();
}

std::string Logger::progress_line(double current, double total) {
    if (total == -1) {
        return "unknown size";
    }
    if (current >= total) {
        return "[" + std::string(kBarWidth, '.') + "] 100%\n";
    }
    const double ratio = std::min(current / total, 1.0);
    const auto dots = std::min(static_cast<int>(std::floor(ratio * kBarWidth)), kBarWidth);
    const auto percent = std::min(static_cast<int>(std::floor(ratio * 100)), 100);
    return fmt::format("[{}{}] {}%\r", std::string(static_cast<std::size_t>(dots), '.'),
                       std::string(static_cast<std::size_t>(kBarWidth - dots), ' '), percent);
}

void Logger::ascii_progressbar(double current, double total) {
    std::string line = progress_line(current, total);
    {
        std::lock_guard lock(line_mutex_);
        if (last_progress_line_ == line) {
            return;
        }
        last_progress_line_ = line;
    }
    raw_std(line);
}

// ---- queued operations

void Logger::append(std::string_view text, std::string_view end, const char* tag) {
    // Stamped when called, not when shown: a batch shows when each line came.
    push({Kind::append, fmt::format("[{}] {}{}", format_time_of_day(now()), text, end), tag, {}});
}

void Logger::step(std::string_view text, std::string_view) {
    append(fmt::format("--> {}", text), "\n", "step");
    push({Kind::step_text, std::string(text), nullptr, {}});
}

void Logger::std(std::string_view text, std::string_view end) {
    append(text, end, nullptr);
}

void Logger::err(std::string_view text, std::string_view) {
    append(text, "\n", "err");
}

void Logger::succ(std::string_view text, std::string_view) {
    append(text, "\n", "succ");
}

void Logger::raw_std(std::string_view text) {
    // Command output comes with its own line end: one line end, not a blank
    // line after each.
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    append(text, "\n", nullptr);
}

void Logger::detail(std::string_view text, std::string_view end) {
    append(text, end, "detail");
}

void Logger::raw_detail(std::string_view text) {
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    append(text, "\n", "detail");
}

void Logger::update() {
    queue([this] { refresh(); });
}

void Logger::complete() {
    queue([this] { end_on_success(); });
}

void Logger::failed(std::string_view error) {
    queue([this, text = std::string(error)] { end_on_failure(text); });
}

void Logger::queue(std::function<void()> action) {
    push({Kind::action, {}, nullptr, std::move(action)});
}

void Logger::push(Op op) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(op));
    schedule_locked();
}

// GLib's sources may be added from any thread; the drain runs on the
// interface thread's loop after drawing, but before the view's background
// layout of earlier lines, which for a burst lasts seconds and would hold
// the rest of the log back.
void Logger::schedule_locked(bool at_once) {
    if (drain_source_ != 0) {
        return;
    }
    const auto since = std::chrono::steady_clock::now() - last_drain_;
    const auto wait =
        at_once ? std::chrono::milliseconds(0)
                : std::max(std::chrono::milliseconds(0),
                           kBatchInterval -
                               std::chrono::duration_cast<std::chrono::milliseconds>(since));
    drain_source_ = g_timeout_add_full(GDK_PRIORITY_REDRAW + 1, static_cast<guint>(wait.count()),
                                       &Logger::on_drain, this, nullptr);
}

gboolean Logger::on_drain(gpointer self) {
    auto* logger = static_cast<Logger*>(self);
    {
        std::lock_guard lock(logger->queue_mutex_);
        logger->drain_source_ = 0;
    }
    logger->drain_some(kMaxOpsPerDrain);
    return G_SOURCE_REMOVE;
}

void Logger::drain() {
    drain_some(std::numeric_limits<std::size_t>::max());
}

void Logger::drain_some(std::size_t limit) {
    std::vector<Op> batch;
    {
        std::lock_guard lock(queue_mutex_);
        const auto count = std::min(limit, queue_.size());
        batch.reserve(count);
        std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count),
                  std::back_inserter(batch));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(count));
        last_drain_ = std::chrono::steady_clock::now();
        if (!queue_.empty()) {
            // A backlog goes in right after the next frame, a slice at a time.
            schedule_locked(true);
        }
    }
    if (batch.empty()) {
        return;
    }
    // Lines of one tag in a row go in with one insert: a burst of thousands
    // of lines costs a handful of inserts, each redrawn once.
    std::string run;
    const char* run_tag = nullptr;
    const auto flush_run = [&] {
        if (run.empty()) {
            return;
        }
        insert(run, run_tag);
        run.clear();
    };
    for (auto& op : batch) {
        if (op.kind == Kind::append) {
            const bool same_tag = run_tag == op.tag || (run_tag != nullptr && op.tag != nullptr &&
                                                        std::string_view(run_tag) == op.tag);
            if (!same_tag) {
                flush_run();
                run_tag = op.tag;
            }
            run += op.text;
            continue;
        }
        flush_run();
        if (op.kind == Kind::step_text) {
            component_.widget<Gtk::ProgressBar>("run_progressbar").set_text(op.text);
        } else {
            op.action();
        }
    }
    flush_run();
}

// ---- the window's side (interface thread)

void Logger::ensure_tags() {
    if (buffer_) {
        return;
    }
    // Finding the view may load the run window, whose set-up asks for the
    // buffer in turn: the tags are made once, by whichever call gets here.
    auto buffer = component_.widget<Gtk::TextView>("run_text_view").get_buffer();
    if (buffer_) {
        return;
    }
    buffer_ = buffer;
    const std::pair<const char*, const char*> tags[] = {
        {"step", "blue"}, {"err", "red"}, {"succ", "green"}, {"stg", "purple"}};
    for (const auto& [name, colour] : tags) {
        auto tag = buffer_->create_tag(name);
        tag->property_foreground() = colour;
    }
    auto detail = buffer_->create_tag("detail");
    detail->property_foreground() = "dim gray";
    detail->property_invisible() = !details_shown_;
}

void Logger::show_details(bool shown) {
    details_shown_ = shown;
    buffer()->get_tag_table()->lookup("detail")->property_invisible() = !shown;
}

Glib::RefPtr<Gtk::TextBuffer> Logger::buffer() {
    ensure_tags();
    return buffer_;
}

void Logger::insert(const std::string& text, const char* tag) {
    auto buf = buffer();
    whole_log_ += text;
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    log_lines_ += lines;
    std::string_view shown(text);
    if (lines >= kViewLines) {
        // A burst longer than the view: only its end is shown.
        std::size_t start = shown.size();
        for (std::size_t kept = 0; kept <= kViewLines && start > 0;) {
            start = shown.rfind('\n', start - 1);
            if (start == std::string_view::npos) {
                start = 0;
                break;
            }
            ++kept;
        }
        shown.remove_prefix(start == 0 ? 0 : start + 1);
        buf->set_text("");
        view_lines_ = 0;
    }
    if (tag == nullptr) {
        buf->insert(buf->end(), shown.data(), shown.data() + shown.size());
    } else {
        buf->insert_with_tag(buf->end(), Glib::ustring(shown.data(), shown.size()), tag);
    }
    view_lines_ += static_cast<std::size_t>(std::count(shown.begin(), shown.end(), '\n'));
    // The view is trimmed in chunks, not line by line: each trim shifts
    // every line the view has laid out.
    if (view_lines_ > kViewLines + kViewTrimChunk) {
        auto cut = buf->get_iter_at_line(static_cast<int>(view_lines_ - kViewLines));
        buf->erase(buf->begin(), cut);
        view_lines_ = kViewLines;
    }
}

void Logger::clear_log() {
    failed_ = false;
    buffer()->set_text("");
    whole_log_.clear();
    view_lines_ = 0;
    log_lines_ = 0;
}

std::string Logger::log_text() {
    return whole_log_;
}

std::size_t Logger::view_line_count() {
    auto buf = buffer();
    return static_cast<std::size_t>(buf->get_line_count()) - 1;  // after the last line end
}

void Logger::refresh() {
    // What the bookkeeping holds now, not when update() was called.
    const double pc = std::round(get_overall_progress() * 100);
    const std::string nums = stage_numbers();
    const std::string name = stage_name();
    insert(
        fmt::format("[{}] [STAGE {}: {} - {:.0f}%]\n", format_time_of_day(now()), nums, name, pc),
        "stg");
    component_.widget<Gtk::Window>("run_window")
        .set_title(fmt::format("Quarn Hotspot ({:.0f}%)", pc));
    component_.widget<Gtk::Label>("run_step_label")
        .set_markup(
            fmt::format("<b>Stage {}</b>: {}", nums, Glib::Markup::escape_text(name).raw()));
    if (const auto progress = stage_progress(); progress || failed_) {
        auto& bar = component_.widget<Gtk::ProgressBar>("run_progressbar");
        bar.set_inverted(false);
        bar.set_fraction(failed_ ? failed_fraction_ : progress.value_or(0));
    } else {
        pulse();
    }
}

// One sweep at a time: a second timer would only make the bar run faster.
void Logger::pulse() {
    component_.widget<Gtk::ProgressBar>("run_progressbar").set_text("");
    if (pulse_timer_.connected()) {
        return;
    }
    pulse_timer_ = Glib::signal_timeout().connect(
        [this] {
            if (stage_progress() || failed_) {
                return false;  // a real figure took over, or the build ended
            }
            auto& bar = component_.widget<Gtk::ProgressBar>("run_progressbar");
            const double next = bar.get_fraction() + kPulseStep;
            if (next > 1) {
                bar.set_fraction(0);
                bar.set_inverted(!bar.get_inverted());
            } else {
                bar.set_fraction(next);
            }
            return true;
        },
        static_cast<unsigned>(kPulseInterval.count()));
}

void Logger::end_on_success() {
    ProgressHelper::complete();
    succ("Installation succeded.");
    // The bar's text would still name the build's last step.
    queue([this] {
        component_.widget<Gtk::ProgressBar>("run_progressbar").set_text("Installation done");
    });
    queue([this] { component_.widget<Gtk::Label>("run_step_label").set_markup("<b>Done.</b>"); });
    progress(1);
}

void Logger::end_on_failure(const std::string& error) {
    const double stood = stage_progress().value_or(0);  // closing the stage forgets it
    ProgressHelper::failed(error);
    step("Failed: " + first_characters(error, kFailedStepLength));
    err("Installation failed: " + error);
    // A full bar reads as success: the bar stays where the stage stopped,
    // and no longer sweeps.
    queue([this, stood] {
        failed_ = true;
        failed_fraction_ = stood;
        pulse_timer_.disconnect();
        refresh();
    });
}

}  // namespace hotspot::gui
