#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <stdexcept>

#include "host/sleep_native.hpp"

namespace hotspot::win32 {

ExecutionStateFunction native_execution_state_function() {
    return [](std::uint32_t flags) -> std::uint32_t {
        return static_cast<std::uint32_t>(
            SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)));
    };
}

}  // namespace hotspot::win32

namespace hotspot::x11 {

// Windows hosts have no X display to suspend a screensaver on.
unsigned long create_unmapped_window() {
    throw std::runtime_error("No X display on this host");
}

}  // namespace hotspot::x11
