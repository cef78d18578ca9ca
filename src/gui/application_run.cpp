// The run window: the build on its worker thread, its log and progress, and
// the controls of a running and of a finished build.

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fmt/format.h"
#include "gui/application.hpp"
#include "gui/failure_advice.hpp"
#include "gui/window_helpers.hpp"
#include "host/sysreq.hpp"
#include "pipeline/installation.hpp"
#include "pipeline/preflight.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"
#include "util/temp_file.hpp"

namespace hotspot::gui {
namespace {

// How long a cancelled build may take to end before the window puts the
// host back itself (a cancelled build that wants to start one more command
// waits for the program's end instead).
constexpr auto kCancelledBuildWait = std::chrono::seconds(60);

constexpr const char* kDoneHint = "The log in the installation window tells what happened.";

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "";
    }
}

}  // namespace

void Application::connect_run_signals() {
    auto& c = component_;
    c.widget<Gtk::Window>("run_window").signal_delete_event().connect([](GdkEventAny*) {
        return true;  // a build is stopped with its abort button, never by a close
    });
    c.widget<Gtk::Button>("done_window_ok_button").signal_clicked().connect([this] {
        component_.widget<Gtk::Window>("done_window").hide();
    });
    logger_->buffer()->signal_modified_changed().connect([this] { run_text_view_scroll_down(); });
    // The view lays a burst out in the background, a chunk at a time, so the
    // log's height grows for a while after the lines went in: a view at the
    // bottom stays there as it grows, one the user scrolled up stays put.
    // The view holds its adjustment for the window's life; the handlers go
    // with it.
    Gtk::Adjustment* scroll = c.widget<Gtk::TextView>("run_text_view").get_vadjustment().get();
    auto at_bottom = std::make_shared<bool>(true);
    scroll->signal_value_changed().connect([scroll, at_bottom] {
        *at_bottom = scroll->get_value() + scroll->get_page_size() >= scroll->get_upper() - 1;
    });
    scroll->signal_changed().connect([scroll, at_bottom] {
        if (*at_bottom) {
            scroll->set_value(scroll->get_upper() - scroll->get_page_size());
        }
    });
    c.widget<Gtk::Button>("run_quit_button").signal_clicked().connect([this] {
        run_quit_button_clicked();
    });
    c.widget<Gtk::Button>("run_abort_button").signal_clicked().connect([this] {
        run_abort_button_clicked();
    });
    c.widget<Gtk::Button>("run_new_install_button").signal_clicked().connect([this] {
        run_new_install_button_clicked();
    });
    c.widget<Gtk::Button>("run_copy_log_to_clipboard_button").signal_clicked().connect([this] {
        run_copy_log_to_clipboard_button_clicked();
    });
    auto& details = c.widget<Gtk::CheckButton>("run_details_check");
    details.signal_toggled().connect(
        [this, &details] { logger_->show_details(details.get_active()); });
}

InstallationArgs Application::installation_args(const BuildParameters& p) {
    InstallationArgs a;
    a.name = p.project_name;
    a.timezone = p.timezone;
    a.wifi_country = p.wifi_country;
    a.language = p.language;
    a.wifi_pwd = p.wifi_pwd;
    a.content.kalite_languages = p.kalite.value_or(std::vector<std::string>{});
    a.content.wikifundi_languages = p.wikifundi.value_or(std::vector<std::string>{});
    a.content.aflatoun_languages = aflatoun_languages(p.aflatoun);
    a.content.edupi = p.edupi;
    a.content.edupi_resources = p.edupi_resources;
    a.content.nomad = p.nomad;
    a.content.mathews = p.mathews;
    a.content.africatik = p.africatik;
    a.content.packages = p.zim_install;
    a.size = static_cast<std::uint64_t>(p.output_size);
    a.sd_card = p.sd_card;
    a.logo = p.logo;
    a.favicon = p.favicon;
    a.css = p.css;
    a.build_dir = p.build_dir.string();
    a.admin_account = p.admin_account;
    a.shrink_to = p.final_size;
    a.logger = logger_.get();
    a.cancel_event = &cancel_event_;
    a.mount_way = mount_way_;
    // Shortened as the console's builds are (ensure_build_needs refused a
    // value that is not a number before any build starts).
    if (const auto pause = pause_override_from_environment()) {
        apply_pause_override(a, *pause);
    }
    return a;
}

bool Application::ensure_build_needs(const BuildParameters& parameters) {
    InstallationArgs args;
    try {
        args = installation_args(parameters);
    } catch (const std::invalid_argument& e) {
        display_error_message("This Build Cannot Start", e.what());
        return false;
    }
    if (adjust_build) {
        adjust_build(args);
    }
    const auto missing = missing_for_build(build_needs(args));
    if (missing.empty()) {
        return true;
    }
    display_error_message("This Build Cannot Start",
                          "This machine lacks what the build needs:\n" + missing_text(missing));
    return false;
}

void Application::decide_mount_way() {
    auto& note = component_.widget<Gtk::Label>("mount_way_label");
    note.hide();
    component_.widget<Gtk::Label>("action_hint_label").show();
    if (options_.mount_way) {
        mount_way_ = *options_.mount_way;
        return;
    }
    mount_way_ = mount_way_from_environment();
    if (platform() != Platform::on_linux || mount_way_ == LinuxMountWay::root) {
        return;
    }
    const auto& probe = requirement_probe();
    const auto unreachable = probe.udisks_unreachable();
    if (!unreachable) {
        return;
    }
    if (probe.is_root()) {
        mount_way_ = LinuxMountWay::root;
        note.set_text(
            "UDisks2 does not answer, and this program runs as root: builds use loop devices "
            "and mounts of their own (as \u201ccli --root\u201d).");
        validate_label(note, true);
    } else {
        note.set_text(fmt::format(
            "Builds need UDisks2 or root to reach the image, and have neither: UDisks2 does not "
            "answer ({}). Start it (systemctl start udisks2), or start this program as root "
            "(sudo).",
            *unreachable));
        validate_label(note, false);
    }
    note.show();
    // One line of the foot for what matters more than the general hint.
    component_.widget<Gtk::Label>("action_hint_label").hide();
}

void Application::start_build(const BuildParameters& parameters) {
    if (build_running_) {
        return;
    }
    if (build_thread_.joinable()) {
        build_thread_.join();  // the previous build has ended
    }
    window().hide();
    reset_run_window();
    component_.widget<Gtk::Window>("run_window").show();

    InstallationArgs args = installation_args(parameters);
    Logger* logger = logger_.get();
    args.done_callback = [this, logger](const std::exception_ptr& error) {
        logger->queue([this, error] { installation_done(error); });
    };
    if (adjust_build) {
        adjust_build(args);
    }
    build_running_ = true;
    build_thread_ = std::thread([this, args = std::move(args), logger] {
        try {
            run_installation(args);
        } catch (const std::exception& e) {
            // The early ends (no cache folder, no master image) come without
            // a callback; the log says what happened.
            logger->err(e.what());
        }
        build_running_ = false;
    });
}

void Application::stop_build() {
    if (!build_thread_.joinable()) {
        return;
    }
    if (build_running_) {
        cancel_event_.cancel();
        const auto limit = std::chrono::steady_clock::now() + kCancelledBuildWait;
        while (build_running_ && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (build_running_) {
        // Stuck where a cancelled build waits for the program's end: put the
        // host back from here and leave the thread to the process's end.
        restorations::run_pending();
        remove_live_temp_files();
        build_thread_.detach();
        return;
    }
    build_thread_.join();
}

void Application::reset_run_window() {
    auto& c = component_;
    c.widget<Gtk::Revealer>("run_install_done_buttons_revealer").set_reveal_child(false);
    c.widget<Gtk::Revealer>("run_install_running_buttons_revealer").set_reveal_child(true);
    // What the form check queued (a card's partition test) lands after this,
    // and so opens the new log.
    logger_->clear_log();
    logger_->update();
}

void Application::installation_done(const std::exception_ptr& error) {
    auto& c = component_;
    auto& label = c.widget<Gtk::Label>("done_label");
    validate_label(label, !error);
    label.set_text(error ? "Installation failed" : "Installation done");
    auto& hint = c.widget<Gtk::Label>("done_hint_label");
    if (error) {
        const FailureAdvice advice = failure_advice(logger_->stage_id(), error_text(error));
        hint.set_text(fmt::format("Cause: {}\n\nWhat to do: {}", advice.cause, advice.next_step));
    } else {
        hint.set_text(kDoneHint);
    }
    auto& done = c.widget<Gtk::Window>("done_window");
    done.set_transient_for(c.widget<Gtk::Window>("run_window"));
    done.show();
    c.widget<Gtk::Revealer>("run_install_running_buttons_revealer").set_reveal_child(false);
    c.widget<Gtk::Revealer>("run_install_done_buttons_revealer").set_reveal_child(true);
}

void Application::run_text_view_scroll_down() {
    auto buffer = logger_->buffer();
    if (!buffer->get_modified()) {
        return;
    }
    buffer->set_modified(false);
    // To the bottom as it is now; the new lines are laid out later, and the
    // view follows the growing height from the bottom (connect_run_signals).
    // A scroll to the last line instead lands where unlaid lines collapse,
    // far above the end of a burst.
    auto scroll = component_.widget<Gtk::TextView>("run_text_view").get_vadjustment();
    scroll->set_value(scroll->get_upper() - scroll->get_page_size());
}

void Application::cancel_run() {
    cancel_event_.cancel();
    quit_main_loop();
}

void Application::run_quit_button_clicked() {
    cancel_run();
}

void Application::run_abort_button_clicked() {
    ShortDialog dialog(&component_.widget<Gtk::Window>("run_window"),
                       {{"Cancel", Gtk::RESPONSE_CANCEL}, {"OK", Gtk::RESPONSE_OK}},
                       "Are you sure you want to abort the installation ?\nyou will not be able "
                       "to resume.");
    if (dialog.run() == Gtk::RESPONSE_OK) {
        cancel_run();
    }
}

void Application::run_new_install_button_clicked() {
    logger_->reset();
    component_.widget<Gtk::Window>("run_window").hide();
    window().show();
}

void Application::run_copy_log_to_clipboard_button_clicked() {
    Gtk::Clipboard::get(GDK_SELECTION_CLIPBOARD)->set_text(logger_->log_text());
}

}  // namespace hotspot::gui
