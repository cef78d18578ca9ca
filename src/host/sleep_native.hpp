#pragma once

#include <cstdint>
#include <functional>

// The operating-system calls behind sleep prevention, kept apart so the rest
// builds and runs on every host.

namespace hotspot::x11 {

// Creates on the default screen of the display named by DISPLAY a window that
// is never mapped: a 1x1 child of the root window at 0,0, named "caffeinate",
// with no window-manager protocols. Returns its identifier. The connection is
// left open for the rest of the process, since closing it destroys the window.
// Throws std::runtime_error when no display can be opened.
unsigned long create_unmapped_window();

}  // namespace hotspot::x11

namespace hotspot::win32 {

// SetThreadExecutionState: sets the calling thread's execution state and
// returns the previous one, 0 on failure.
using ExecutionStateFunction = std::function<std::uint32_t(std::uint32_t flags)>;

// The kernel's function on Windows; elsewhere a stand-in that always fails.
ExecutionStateFunction native_execution_state_function();

// Replaces the function in use (tests), returning the previous one.
ExecutionStateFunction set_execution_state_function(ExecutionStateFunction function);

std::uint32_t set_thread_execution_state(std::uint32_t flags);

}  // namespace hotspot::win32
