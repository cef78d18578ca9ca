/*
 * Loads the interface description, drives the GTK main loop and inspects what was drawn. Waiting
 * rests on run_until, which turns the default main context on the calling thread;
 * show_and_wait_drawn uses it to see a first frame, after which screenshot can read the window and
 * colour_count can tell a drawn picture from a blank one. The widget walk behind descendants is
 * recursive and lists a parent before its children.
 */
#include "support/gui_helpers.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <set>
#include <stdexcept>

namespace hotspot::testing {

Glib::RefPtr<Gtk::Builder> load_ui() {
    try {
        return Gtk::Builder::create_from_file(std::string(HOTSPOT_DATA_DIR) + "/ui.glade");
    } catch (const Glib::Error& e) {
        // Glib's errors are no std::exception: gtest would only say "unknown".
        throw std::runtime_error("ui.glade: " + e.what());
    }
}

// The condition is tested once before the loop turns, so one that already holds returns true even
// with a limit of zero.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Wakes the loop now and then so that the deadline is seen even when no
    // event comes.
    auto tick = Glib::signal_timeout().connect([] { return true; }, 20);
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        // Blocks until some source is ready; the 20 ms tick bounds that wait.
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    tick.disconnect();
    return held;
}

void show_and_wait_drawn(Gtk::Window& window) {
    int draws = 0;
    // Runs after the window's own draw handler, and returning false lets the signal go on.
    auto counting = window.signal_draw().connect(
        [&draws](const Cairo::RefPtr<Cairo::Context>&) {
            ++draws;
            return false;
        },
        true);
    window.show();
    run_until([&draws] { return draws > 0; });
    counting.disconnect();
    // The frame that drew is finished once the loop is back here; what is
    // still queued (a second layout pass) is run, then the server catches up.
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }
    gdk_display_sync(gdk_display_get_default());
}

Glib::RefPtr<Gdk::Pixbuf> screenshot(Gtk::Window& window, const std::string& file_name) {
    auto gdk_window = window.get_window();
    // A window that is not realized has no GdkWindow; the empty picture then counts as 0 colours.
    if (!gdk_window) {
        return {};
    }
    auto pixbuf =
        Gdk::Pixbuf::create(gdk_window, 0, 0, gdk_window->get_width(), gdk_window->get_height());
    std::filesystem::create_directories(HOTSPOT_SCREENSHOT_DIR);
    pixbuf->save(std::string(HOTSPOT_SCREENSHOT_DIR) + "/" + file_name, "png");
    return pixbuf;
}

std::size_t colour_count(const Glib::RefPtr<Gdk::Pixbuf>& picture) {
    if (!picture) {
        return 0;
    }
    const guint8* pixels = picture->get_pixels();
    const int stride = picture->get_rowstride();
    const int channels = picture->get_n_channels();
    std::set<std::array<guint8, 3>> colours;
    // Samples every fourth pixel of every fourth row: 256 by 192 points for a 1024x768 picture.
    // Rows are found through the stride, as they may be padded, and alpha is ignored.
    for (int y = 0; y < picture->get_height(); y += 4) {
        for (int x = 0; x < picture->get_width(); x += 4) {
            const guint8* p = pixels + static_cast<std::ptrdiff_t>(y) * stride +
                              static_cast<std::ptrdiff_t>(x) * channels;
            colours.insert({p[0], p[1], p[2]});
        }
    }
    return colours.size();
}

namespace {

void collect(Gtk::Widget& widget, std::vector<Gtk::Widget*>& out) {
    // What these hold is the toolkit's own making.
    if (GTK_IS_FILE_CHOOSER_BUTTON(widget.gobj()) || GTK_IS_STACK_SWITCHER(widget.gobj()) ||
        GTK_IS_COMBO_BOX(widget.gobj())) {
        return;
    }
    // A submenu is not among its item's container children, so it is followed separately. Its
    // items are listed, the menu itself is not.
    if (auto* item = dynamic_cast<Gtk::MenuItem*>(&widget)) {
        if (auto* menu = item->get_submenu()) {
            for (auto* child : menu->get_children()) {
                out.push_back(child);
                collect(*child, out);
            }
        }
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (auto* child : container->get_children()) {
            out.push_back(child);
            collect(*child, out);
        }
    }
}

}  // namespace

std::vector<Gtk::Widget*> descendants(Gtk::Widget& top) {
    std::vector<Gtk::Widget*> out;
    collect(top, out);
    return out;
}

// The pointer is not owned: the builder's reference keeps the object, so the builder should
// outlive its use.
Gtk::Widget* widget(const Glib::RefPtr<Gtk::Builder>& ui, const std::string& id) {
    return dynamic_cast<Gtk::Widget*>(ui->get_object(id).get());
}

}  // namespace hotspot::testing
