#pragma once

#include "process/subprocess.hpp"

namespace hotspot::gui {

// Ends a child started in a process group of its own, with every process it
// started, then reaps it. Platform code: process_tree_posix.cpp and
// process_tree_win32.cpp.
void end_process_tree(Subprocess& child);

}  // namespace hotspot::gui
