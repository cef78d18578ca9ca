/*
 * Keeps the state that the windows of a GTK program share: an error receiver, a default parent
 * window and the running main loop, each in a function-local static. display_error_message()
 * consults the first two, and run_main_loop() creates the loop that quit_main_loop() stops. The
 * other functions mark widgets as invalid and build or hide windows.
 */
#include "gui/window_helpers.hpp"

#include <glib-unix.h>

#include <csignal>
#include <iostream>

namespace hotspot::gui {
namespace {

ErrorSink& error_sink() {
    static ErrorSink sink;
    return sink;
}

Gtk::Window*& main_window() {
    static Gtk::Window* window = nullptr;
    return window;
}

Glib::RefPtr<Glib::MainLoop>& main_loop() {
    static Glib::RefPtr<Glib::MainLoop> loop;
    return loop;
}

// The marks are kept on the widget so that tests and the next check can
// read them back; GTK offers no getter for an overridden background.
const char* const kInvalidMark = "quarn-marked-invalid";

}  // namespace

Gdk::RGBA valid_rgba() {
    Gdk::RGBA colour;
    colour.set_rgba(0.0, 0.0, 0.0, 0.0);
    return colour;
}

Gdk::RGBA invalid_rgba() {
    Gdk::RGBA colour;
    colour.set_rgba(1.0, 0.5, 0.5, 1.0);
    return colour;
}

void validate_label(Gtk::Widget& widget, bool condition) {
    if (condition) {
        widget.unset_background_color(Gtk::STATE_FLAG_NORMAL);
    } else {
        widget.override_background_color(invalid_rgba(), Gtk::STATE_FLAG_NORMAL);
    }
    // The pointer is only compared with null, never dereferenced; storing null clears the mark.
    widget.set_data(kInvalidMark, condition ? nullptr : reinterpret_cast<void*>(1));
}

bool is_marked_invalid(Gtk::Widget& widget) {
    return widget.get_data(kInvalidMark) != nullptr;
}

ErrorSink set_error_sink(ErrorSink sink) {
    // After the swap `sink` holds the previous receiver. Passing an empty one makes
    // display_error_message() show dialogs again.
    std::swap(error_sink(), sink);
    return sink;
}

void set_main_window(Gtk::Window* window) {
    main_window() = window;
}

void display_error_message(const std::string& title, const std::optional<std::string>& message,
                           Gtk::Window* parent) {
    if (error_sink()) {
        error_sink()(title, message.value_or(""));
        return;
    }
    // The first flag turns markup off, so "&" or "<" in a title is shown as it stands; the last
    // makes the dialog modal.
    Gtk::MessageDialog dialog(title, false, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, true);
    if (parent == nullptr) {
        parent = main_window();
    }
    if (parent != nullptr) {
        dialog.set_transient_for(*parent);
    }
    if (message) {
        dialog.set_secondary_text(*message);
    }
    dialog.run();
}

ShortDialog::ShortDialog(Gtk::Window* parent,
                         const std::vector<std::pair<std::string, int>>& buttons,
                         const std::string& message)
    : Gtk::Dialog("Quarn Hotspot") {
    if (parent != nullptr) {
        set_transient_for(*parent);
    }
    for (const auto& [label, response] : buttons) {
        add_button(label, response);
    }
    set_default_size(150, 100);
    // Managed: the container owns the label and deletes it.
    auto* label = Gtk::make_managed<Gtk::Label>(message);
    get_content_area()->add(*label);
    show_all();
}

bool hide_on_delete(Gtk::Window& window) {
    window.hide();
    // True ends the signal here, before GTK's default handler would destroy the window.
    return true;
}

void connect_hide_on_delete(Gtk::Window& window) {
    window.signal_delete_event().connect(
        [&window](GdkEventAny*) { return hide_on_delete(window); });
}

void run_main_loop() {
    main_loop() = Glib::MainLoop::create();
    // GLib delivers the signal as a main-loop callback, not in signal context, so printing and
    // quitting are allowed in it.
    const guint interrupt = g_unix_signal_add(
        SIGINT,
        [](gpointer) -> gboolean {
            std::cout << "\nKeyboardInterrupt, exiting." << std::endl;
            quit_main_loop();
            // Keeps the source installed, so that its id is still valid for g_source_remove()
            // below.
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    main_loop()->run();
    g_source_remove(interrupt);
    main_loop().reset();
}

void quit_main_loop() {
    // Outside run_main_loop() there is no loop, and the call does nothing.
    if (main_loop()) {
        main_loop()->quit();
    }
}

}  // namespace hotspot::gui
