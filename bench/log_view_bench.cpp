// The run window's log as a user sees it: the window made as the program
// makes it, the run window shown and drawn under a private X server, and the
// lines sent from a worker thread through the window's logger, as a build
// sends them.
//   log_view_bench sustained RATE SECONDS  RATE lines a second for SECONDS:
//                                          main-loop stalls, and how far the
//                                          log on screen lags behind
//   log_view_bench burst LINES ROUNDS      LINES at once: from the first call
//                                          to all of them in the buffer and
//                                          the end of the log drawn
//   log_view_bench large LINES             a log of LINES: memory, then
//                                          scrolling and copying it
#include <fmt/format.h>
#include <gtkmm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_fixture.hpp"
#include "support/x_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(Clock::time_point start) {
    return ms_between(start, Clock::now());
}

// A line as a build's command output gives it: an archive member unpacked.
std::string output_line(long i) {
    return fmt::format("  inflating: content/zim/wikipedia_fr_all/A/Article_{:07}.html  ({} bytes)",
                       i, 1000 + (i * 7919) % 90000);
}

// The kB of a field of /proc/self/status (VmRSS, VmHWM).
long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The longest time the window could not draw: the gaps between the ticks of
// a 10 ms timeout that runs before everything but input.
class StallMeter {
  public:
    StallMeter() {
        tick_ = Glib::signal_timeout().connect(
            [this] {
                const auto now = Clock::now();
                gaps_.push_back(ms_between(last_, now));
                last_ = now;
                if (on_tick) {
                    on_tick();
                }
                return true;
            },
            10, Glib::PRIORITY_HIGH);
    }
    ~StallMeter() { tick_.disconnect(); }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    void restart() {
        gaps_.clear();
        last_ = Clock::now();
    }
    double max() const { return gaps_.empty() ? 0 : *std::max_element(gaps_.begin(), gaps_.end()); }
    double median() const {
        auto sorted = gaps_;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }

    std::function<void()> on_tick;

  private:
    sigc::connection tick_;
    Clock::time_point last_ = Clock::now();
    std::vector<double> gaps_;
};

// The run window as the program shows it when a build starts.
class RunWindow {
  public:
    RunWindow()
        : app_(hotspot::testing::make_application()),
          logger_(app_->logger()),
          view_(app_->component().widget<Gtk::TextView>("run_text_view")),
          buffer_(logger_.buffer()) {
        app_->window().hide();
        app_->reset_run_window();
        app_->component().widget<Gtk::Window>("run_window").show();
        view_.signal_draw().connect(
            [this](const Cairo::RefPtr<Cairo::Context>&) {
                ++draws_;
                if (on_draw) {
                    on_draw();
                }
                return false;
            },
            false);
        wait_for_draw_where([] { return true; });
        // What the window logs at its start (the stage line) is no line of ours.
        wait_until([this] { return logger_.log_line_count() > 0; });
        base_lines_ = static_cast<long>(logger_.log_line_count());
    }

    hotspot::gui::Application& app() { return *app_; }
    hotspot::gui::Logger& logger() { return logger_; }
    Gtk::TextView& view() { return view_; }

    // Lines of ours in the log; the view shows the last of them.
    long lines() const { return static_cast<long>(logger_.log_line_count()) - base_lines_; }
    void clear() {
        logger_.clear_log();
        base_lines_ = static_cast<long>(logger_.log_line_count());
    }

    // Whether the last line of the log (the one before the final line end),
    // or the first, lies wholly inside the view's visible part.
    bool end_visible() { return line_visible(end_line()); }
    bool start_visible() { return line_visible(buffer_->begin()); }

    void wait_until(const std::function<bool()>& done) {
        while (!done()) {
            Gtk::Main::iteration(true);
        }
    }
    // The time of the first draw of the log view at which `shown` holds: what
    // that frame drew shows it.
    Clock::time_point wait_for_draw_where(const std::function<bool()>& shown) {
        Clock::time_point at{};
        on_draw = [&] {
            if (at == Clock::time_point{} && shown()) {
                at = Clock::now();
            }
        };
        view_.queue_draw();
        wait_until([&] { return at != Clock::time_point{}; });
        on_draw = nullptr;
        return at;
    }

    long draws() const { return draws_; }
    std::function<void()> on_draw;

  private:
    Gtk::TextIter end_line() {
        auto end = buffer_->end();
        end.backward_line();
        return end;
    }
    bool line_visible(const Gtk::TextIter& line) {
        Gdk::Rectangle visible;
        view_.get_visible_rect(visible);
        int y = 0;
        int height = 0;
        view_.get_line_yrange(line, y, height);
        return height > 0 && y >= visible.get_y() &&
               y + height <= visible.get_y() + visible.get_height();
    }

    std::unique_ptr<hotspot::gui::Application> app_;
    hotspot::gui::Logger& logger_;
    Gtk::TextView& view_;
    Glib::RefPtr<Gtk::TextBuffer> buffer_;
    long base_lines_ = 0;
    long draws_ = 0;
};

// Sends `count` lines from a worker thread, `rate` a second (0: at once).
class Sender {
  public:
    Sender(hotspot::gui::Logger& logger, long count, double rate) {
        thread_ = std::thread([this, &logger, count, rate] {
            started = Clock::now();
            for (long i = 0; i < count;) {
                const long due =
                    rate == 0 ? count
                              : std::min(count, static_cast<long>(ms_since(started) * rate / 1000));
                for (; i < due; ++i) {
                    logger.raw_std(output_line(i));
                    sent.store(i + 1, std::memory_order_release);
                }
                if (i < count) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            finished_at = Clock::now();
            finished.store(true, std::memory_order_release);
        });
        while (sent.load() == 0 && !finished.load()) {
            std::this_thread::yield();
        }
    }
    ~Sender() { thread_.join(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    std::atomic<long> sent{0};
    std::atomic<bool> finished{false};
    Clock::time_point started;
    Clock::time_point finished_at;

  private:
    std::thread thread_;
};

int bench_sustained(double rate, double seconds) {
    RunWindow window;
    StallMeter stalls;
    const long count = static_cast<long>(rate * seconds);
    long max_lag = 0;
    long lag_samples = 0;
    double lag_sum = 0;
    const long draws_before = window.draws();
    Sender sender(window.logger(), count, rate);
    stalls.restart();
    // Every tick: how many lines sent are not yet in the log.
    stalls.on_tick = [&] {
        if (sender.finished.load()) {
            return;
        }
        const long lag = std::max(0L, sender.sent.load() - window.lines());
        max_lag = std::max(max_lag, lag);
        lag_sum += static_cast<double>(lag);
        ++lag_samples;
    };
    window.wait_until([&] { return sender.finished.load(); });
    const long shown_at_end = window.lines();
    const auto end_drawn =
        window.wait_for_draw_where([&] { return window.lines() == count && window.end_visible(); });
    stalls.on_tick = nullptr;
    const double sent_s = ms_between(sender.started, sender.finished_at) / 1000;
    fmt::print("sustained: {} lines in {:.2f} s ({:.0f} lines/s) from a worker thread\n", count,
               sent_s, static_cast<double>(count) / sent_s);
    fmt::print("  main-loop stalls (10 ms tick): median {:.1f} ms, max {:.1f} ms\n",
               stalls.median(), stalls.max());
    fmt::print(
        "  log behind the sender: mean {:.0f} lines ({:.0f} ms), max {} lines ({:.0f} ms); "
        "{} of {} lines in the log when the last was sent\n",
        lag_sum / static_cast<double>(std::max(1L, lag_samples)),
        lag_sum / static_cast<double>(std::max(1L, lag_samples)) / rate * 1000, max_lag,
        static_cast<double>(max_lag) / rate * 1000, shown_at_end, count);
    fmt::print("  last line on screen {:.0f} ms after it was sent; {:.0f} log frames a second\n",
               ms_between(sender.finished_at, end_drawn),
               static_cast<double>(window.draws() - draws_before) / sent_s);
    return 0;
}

int bench_burst(long count, int rounds) {
    RunWindow window;
    StallMeter stalls;
    std::vector<double> sends;
    std::vector<double> buffered;
    std::vector<double> drawn;
    std::vector<double> longest;
    for (int i = 0; i < rounds; ++i) {
        window.clear();
        window.wait_for_draw_where([&] { return window.lines() == 0; });
        stalls.restart();
        Sender sender(window.logger(), count, 0);
        Clock::time_point all_in{};
        window.on_draw = nullptr;
        stalls.on_tick = [&] {
            if (all_in == Clock::time_point{} && window.lines() == count) {
                all_in = Clock::now();
            }
        };
        const auto end_drawn = window.wait_for_draw_where([&] {
            if (all_in == Clock::time_point{} && window.lines() == count) {
                all_in = Clock::now();
            }
            return window.lines() == count && window.end_visible();
        });
        stalls.on_tick = nullptr;
        window.wait_until([&] { return sender.finished.load(); });
        sends.push_back(ms_between(sender.started, sender.finished_at));
        buffered.push_back(ms_between(sender.started, all_in));
        drawn.push_back(ms_between(sender.started, end_drawn));
        longest.push_back(stalls.max());
    }
    const auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        fmt::print("  {}: median {:.0f} ms, max {:.0f} ms\n", what, v[v.size() / 2], v.back());
    };
    fmt::print("burst: {} lines at once from a worker thread, {} rounds\n", count, rounds);
    report("the worker's calls", sends);
    report("first call to all lines in the buffer (to the 10 ms tick)", buffered);
    report("first call to the log's end drawn", drawn);
    report("longest main-loop stall", longest);
    return 0;
}

int bench_large(long count) {
    RunWindow window;
    StallMeter stalls;
    const long rss_before = status_kb("VmRSS");
    const long hwm_before = status_kb("VmHWM");
    stalls.restart();
    const auto drawn = [&] {
        Sender sender(window.logger(), count, 0);
        const auto at = window.wait_for_draw_where(
            [&] { return window.lines() == count && window.end_visible(); });
        window.wait_until([&] { return sender.finished.load(); });
        return ms_between(sender.started, at);
    }();
    const double fill_stall = stalls.max();
    const long rss_after = status_kb("VmRSS");
    const long hwm_after = status_kb("VmHWM");
    fmt::print(
        "large: {} lines from a worker thread, on screen to the end in {:.0f} ms, "
        "longest main-loop stall {:.0f} ms\n",
        count, drawn, fill_stall);
    fmt::print("  VmRSS {} -> {} kB (+{:.0f} bytes a line), VmHWM {} -> {} kB\n", rss_before,
               rss_after,
               static_cast<double>(rss_after - rss_before) * 1024 / static_cast<double>(count),
               hwm_before, hwm_after);

    auto adjustment = window.view().get_vadjustment();
    stalls.restart();
    auto start = Clock::now();
    adjustment->set_value(adjustment->get_lower());  // the scroll bar dragged to the top
    const auto top = window.wait_for_draw_where([&] { return window.start_visible(); });
    fmt::print("  scrolled to the top and drawn in {:.0f} ms (longest stall {:.0f} ms)\n",
               ms_between(start, top), stalls.max());

    stalls.restart();
    start = Clock::now();
    // Dragged to the bottom: the bottom moves as the lines there are laid
    // out, so the drag follows it, as a hand on the bar would.
    const auto drag_to_bottom = [&] {
        adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
    };
    drag_to_bottom();
    stalls.on_tick = [&] {
        if (!window.end_visible()) {
            drag_to_bottom();
        }
    };
    const auto bottom = window.wait_for_draw_where([&] { return window.end_visible(); });
    stalls.on_tick = nullptr;
    fmt::print("  scrolled back to the end and drawn in {:.0f} ms (longest stall {:.0f} ms)\n",
               ms_between(start, bottom), stalls.max());

    adjustment->set_value(adjustment->get_lower());
    window.wait_for_draw_where([&] { return window.start_visible(); });
    stalls.restart();
    start = Clock::now();
    window.logger().raw_std(output_line(count));  // the build goes on
    const auto followed = window.wait_for_draw_where(
        [&] { return window.lines() == count + 1 && window.end_visible(); });
    fmt::print(
        "  scrolled up, a new line: followed to the end and drawn in {:.0f} ms "
        "(the logger batches lines every {} ms; longest stall {:.0f} ms)\n",
        ms_between(start, followed), hotspot::gui::Logger::kBatchInterval.count(), stalls.max());

    start = Clock::now();
    const std::size_t size = window.logger().log_text().size();
    const double text_ms = ms_since(start);
    start = Clock::now();
    window.app().run_copy_log_to_clipboard_button_clicked();
    const double copy_ms = ms_since(start);
    fmt::print(
        "  log_text ({:.1f} MB) in {:.0f} ms; the copy button's handler in {:.0f} ms; "
        "VmHWM then {} kB\n",
        static_cast<double>(size) / 1e6, text_ms, copy_ms, status_kb("VmHWM"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    hotspot::testing::XSession session;
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "GTK cannot open the display\n";
        return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sustained" && argc == 4) {
        return bench_sustained(std::stod(argv[2]), std::stod(argv[3]));
    }
    if (mode == "burst" && argc == 4) {
        return bench_burst(std::stol(argv[2]), std::stoi(argv[3]));
    }
    if (mode == "large" && argc == 3) {
        return bench_large(std::stol(argv[2]));
    }
    std::cerr
        << "usage: log_view_bench sustained RATE SECONDS | burst LINES ROUNDS | large LINES\n";
    return 2;
}
