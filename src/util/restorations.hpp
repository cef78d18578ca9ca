#pragma once

// What a build changed on the host and must undo (a mount, a loop device, a
// device's mode, the sleep policy), kept where an interrupt can reach it. The
// code that made a change adds its undo action and removes it once it undid
// the change itself; an interrupt that ends the process at once runs those
// still pending, so the host is left as it was found.

#include <functional>
#include <string>

namespace hotspot::restorations {

// Adds (or replaces) the undo action known by `key`.
void add(const std::string& key, std::function<void()> undo);

// The change was undone in the normal course: nothing to do for `key`.
void remove(const std::string& key);

// Runs every pending action, the latest first, each at most once; a failing
// one is reported on standard error and the others still run. Safe to call
// from any thread, also while the thread that added them goes on. Only for a
// program about to end: from then on add() undoes a new change at once.
void run_pending();

}  // namespace hotspot::restorations
