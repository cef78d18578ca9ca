/*
 * Kills the child at once, then waits so it is reaped.
 */
#include "gui/process_tree.hpp"

namespace hotspot::gui {

void end_process_tree(Subprocess& child) {
    child.kill();
    child.wait();
}

}  // namespace hotspot::gui
