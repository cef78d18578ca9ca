// The window's hot paths under a private X server:
//   window_bench update COUNT CHOSEN ROUNDS  update_free_space with COUNT
//                                            packages, CHOSEN of them chosen
//   window_bench store COUNT ROUNDS          the package store built from a
//                                            catalog of COUNT packages, and
//                                            the longest main-loop stall then
//   window_bench start PROGRAM ROUNDS        the executable's start to its
//                                            first frame drawn
#include <fmt/format.h>
#include <gtkmm.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "process/subprocess.hpp"
#include "support/app_fixture.hpp"
#include "support/x_session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using hotspot::testing::make_application;
using hotspot::testing::make_catalogs;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_times(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const double mean =
        std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    fmt::print("{}: mean {:.2f} ms, median {:.2f} ms, max {:.2f} ms over {} runs\n", what, mean,
               times[times.size() / 2], times.back(), times.size());
}

int bench_update(std::size_t count, std::size_t chosen, int rounds) {
    hotspot::testing::ScopedCatalogs cache(make_catalogs(count));
    auto app = make_application();
    app->set_catalogs(make_catalogs(count));
    if (!app->ensure_catalogs()) {
        return 1;
    }
    app->component().widget<Gtk::ComboBox>("size_combobox").set_active(5);
    auto store = app->component().object<Gtk::ListStore>("zim_list_store");
    std::size_t n = 0;
    for (const auto& row : store->children()) {
        if (n++ < chosen) {
            row[hotspot::gui::zim_columns().chosen] = true;
        }
    }
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        app->update_free_space();
        times.push_back(ms_since(start));
    }
    print_times(fmt::format("update_free_space, {} packages, {} chosen", count, chosen).c_str(),
                times);
    return 0;
}

int bench_store(std::size_t count, int rounds) {
    std::vector<double> builds;
    std::vector<double> stalls;
    std::vector<double> settling;
    for (int i = 0; i < rounds; ++i) {
        // As at a real start: the fetch thread takes the catalogs (here from
        // the process's cache) and reads the language table; the store is
        // built on the interface thread once the chooser is asked for.
        hotspot::testing::ScopedCatalogs cache(make_catalogs(count));
        hotspot::gui::ApplicationOptions options;
        options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
        options.sd_card_query = [] { return std::vector<hotspot::sd_card_info::DeviceRecord>{}; };
        auto app = std::make_unique<hotspot::gui::Application>(std::move(options));
        // A tick every 10 ms: the longest gap between two is the longest
        // time the window could not draw a frame.
        auto last = Clock::now();
        double stall = 0;
        bool done = false;
        auto ticker = Glib::signal_timeout().connect(
            [&] {
                stall = std::max(stall, ms_since(last));
                last = Clock::now();
                return true;
            },
            10);
        Glib::signal_timeout().connect_once(
            [&] {
                // Only what happens from the click on counts here; before it,
                // the window made its secondary windows in the background.
                settling.push_back(stall);
                stall = 0;
                last = Clock::now();
                const auto start = Clock::now();
                app->ensure_catalogs();
                builds.push_back(ms_since(start));
            },
            500);
        Glib::signal_timeout().connect_once([&] { done = true; }, 800);
        while (!done) {
            Gtk::Main::iteration(true);
        }
        ticker.disconnect();
        stalls.push_back(stall);
        if (!app->zim_store_built()) {
            std::cerr << "the store was not built\n";
            return 1;
        }
    }
    print_times(fmt::format("package store from {} packages", count).c_str(), builds);
    print_times("longest main-loop stall meanwhile", stalls);
    print_times("longest stall while the other windows are made after the first frame", settling);
    return 0;
}

// The executable prints the monotonic clock at its first frame when asked.
int bench_start(const std::string& program, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        hotspot::SubprocessOptions options;
        options.stdout_mode = hotspot::Output::capture;
        options.stderr_mode = hotspot::Output::merge;
        options.environment = {{"QUARN_HOTSPOT_FIRST_FRAME", "1"}};
        timespec spawned{};
        clock_gettime(CLOCK_MONOTONIC, &spawned);
        hotspot::Subprocess child({program}, options);
        std::optional<double> at;
        while (auto line = child.read_line(std::chrono::seconds(30))) {
            if (line->starts_with("first frame at ")) {
                const double ns = std::stod(line->substr(15));
                at = (ns - (static_cast<double>(spawned.tv_sec) * 1e9 +
                            static_cast<double>(spawned.tv_nsec))) /
                     1e6;
                break;
            }
        }
        child.kill();
        child.wait();
        if (!at) {
            std::cerr << "no first frame reported\n";
            return 1;
        }
        times.push_back(*at);
    }
    print_times("start to first frame", times);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: window_bench update COUNT CHOSEN ROUNDS | store COUNT ROUNDS | "
                     "start PROGRAM ROUNDS\n";
        return 2;
    }
    hotspot::testing::XSession session;
    const std::string mode = argv[1];
    if (mode == "start" && argc == 4) {
        return bench_start(argv[2], std::stoi(argv[3]));
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "GTK cannot open the display\n";
        return 1;
    }
    Gtk::Main::init_gtkmm_internals();
    if (mode == "update" && argc == 5) {
        return bench_update(std::stoul(argv[2]), std::stoul(argv[3]), std::stoi(argv[4]));
    }
    if (mode == "store" && argc == 4) {
        return bench_store(std::stoul(argv[2]), std::stoi(argv[3]));
    }
    std::cerr << "unknown mode\n";
    return 2;
}
