#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdexcept>

#include "backend/sleep_native.hpp"

namespace hotspot::x11 {

unsigned long create_unmapped_window() {
    Display* display = XOpenDisplay(nullptr);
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
    // `display` stays open on purpose: the window lives as long as it does.
    return window;
}

}  // namespace hotspot::x11
