#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hotspot::testing {

// The shipped interface description, read afresh.
Glib::RefPtr<Gtk::Builder> load_ui();

// Runs the main loop until `done` holds or the time is up; says whether it
// held. Waits on a condition, never a fixed pause.
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Shows the window and returns once it has been drawn on the X server.
void show_and_wait_drawn(Gtk::Window& window);

// What the X server shows of a drawn window, also saved as PNG in the build
// folder's screenshots/ (for a person to look at).
Glib::RefPtr<Gdk::Pixbuf> screenshot(Gtk::Window& window, const std::string& file_name);

// How many colours a sample of the picture's pixels holds: one or two means
// nothing was drawn (a blank or black window). 0 for no picture.
std::size_t colour_count(const Glib::RefPtr<Gdk::Pixbuf>& picture);

// Every widget under `top` that the description put there: children, their
// children, and the items of menus attached to menu items; the toolkit's own
// internal parts are left out.
std::vector<Gtk::Widget*> descendants(Gtk::Widget& top);

// The builder's object of that id, as a widget (nullptr when it is none).
Gtk::Widget* widget(const Glib::RefPtr<Gtk::Builder>& ui, const std::string& id);

}  // namespace hotspot::testing
