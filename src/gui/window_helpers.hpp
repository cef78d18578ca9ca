#pragma once

// What every part of the window shares: the two marking colours, the error
// message, the short dialog, hiding a secondary window on close, and the
// main loop.

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hotspot::gui {

// Fully transparent: the theme's own background shows through.
Gdk::RGBA valid_rgba();
// Light red.
Gdk::RGBA invalid_rgba();

// Marks a widget: its own background when `condition` holds, else the
// invalid colour.
void validate_label(Gtk::Widget& widget, bool condition);
// Whether the widget currently carries the invalid mark.
bool is_marked_invalid(Gtk::Widget& widget);

// The error message of every part of the window: a modal error dialog with
// one OK button over `parent` (the main window when none is given), run
// until answered, then destroyed.
void display_error_message(const std::string& title,
                           const std::optional<std::string>& message = std::nullopt,
                           Gtk::Window* parent = nullptr);

// Where error messages go instead of a dialog, for tests that must not block
// on one; nothing restores the dialogs. Returns the previous receiver.
using ErrorSink = std::function<void(const std::string& title, const std::string& message)>;
ErrorSink set_error_sink(ErrorSink sink);

// The window error dialogs are placed over by default.
void set_main_window(Gtk::Window* window);

// A small dialog titled "Quarn Hotspot" with the message as a plain label
// and the given buttons, shown at once.
class ShortDialog : public Gtk::Dialog {
  public:
    ShortDialog(Gtk::Window* parent, const std::vector<std::pair<std::string, int>>& buttons,
                const std::string& message);
};

// The close handler of secondary windows: hides them and stops the close,
// so that they can be shown again.
bool hide_on_delete(Gtk::Window& window);
void connect_hide_on_delete(Gtk::Window& window);

// Runs a GLib main loop until quit_main_loop(); an interrupt from the
// terminal prints "\nKeyboardInterrupt, exiting." and stops it.
void run_main_loop();
void quit_main_loop();

}  // namespace hotspot::gui
