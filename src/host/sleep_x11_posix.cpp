#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "host/sleep_native.hpp"

namespace hotspot::x11 {

namespace {

// Each window lives as long as its connection, so connections are never
// closed; they are kept here, where they stay reachable.
Display* open_display() {
    static std::mutex mutex;
    static auto* displays = new std::vector<Display*>();  // never destroyed
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr) {
        std::lock_guard lock(mutex);
        displays->push_back(display);
    }
    return display;
}

}  // namespace

unsigned long create_unmapped_window() {
    Display* display = open_display();
    if (display == nullptr) {
        throw std::runtime_error("Cannot open the X display");
    }
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const Window window = XCreateWindow(display, root, 0, 0, 1, 1, 0, DefaultDepth(display, screen),
                                        InputOutput, CopyFromParent, 0, nullptr);
    XStoreName(display, window, "caffeinate");
    XSetWMProtocols(display, window, nullptr, 0);
    // The window must exist on the server before another client looks it up.
    XSync(display, False);
    return window;
}

}  // namespace hotspot::x11
