/*
 * Ends an interrupted process in a fixed order: the work is cancelled before its changes are
 * undone and its files removed.
 */
#include "console/interrupt_watch.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/restorations.hpp"
#include "util/temp_file.hpp"

namespace hotspot {

void end_interrupted_work(CancelEvent& cancel_event, const std::function<void()>& own_leftovers) {
    cancel_event.cancel();
    restorations::run_pending();
    remove_live_temp_files();
    if (own_leftovers) {
        own_leftovers();
    }
    // _Exit flushes no streams, so buffered output must be written here.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(130);  // the shell's status for an interrupt
}

}  // namespace hotspot
