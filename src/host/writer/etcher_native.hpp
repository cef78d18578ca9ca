#pragma once

#include <atomic>

#include "util/cancel.hpp"

// The few operating-system calls of the SD-card writer, one definition per
// host family (etcher_posix.cpp, etcher_win32.cpp).
namespace hotspot::native {

// An integer in memory that a forked child shares with its parent.
std::atomic<int>* allocate_shared_int();
void free_shared_int(std::atomic<int>* value);

// Windows: the console events Ctrl+C then Ctrl+Break to the process group
// that `pid` leads. Elsewhere the nearest thing: SIGINT to that group (or to
// the process alone when it leads none).
void send_console_interrupt(ProcessId pid);

}  // namespace hotspot::native
