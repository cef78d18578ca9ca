#pragma once

#include <functional>
#include <string>
#include <thread>

#include "util/cancel.hpp"

namespace hotspot {

// The end of a console tool interrupted during its work: stops what the work
// started (emulator, card writer), puts back what it changed on the host
// (mounts, loop devices, device modes, the sleep policy), removes the live
// temporary files (copies of passwords among them) and whatever
// `own_leftovers` removes, then ends the process with status 130. No
// destructor runs: the work still goes on on the main thread.
[[noreturn]] void end_interrupted_work(CancelEvent& cancel_event,
                                       const std::function<void()>& own_leftovers = {});

// While alive, an interrupt or termination request (SIGINT, SIGTERM) runs
// `on_signal` with the signal's name on a thread of its own rather than in a
// signal handler, so it may take locks and stop processes. The previous
// handlers come back when the watch ends.
class InterruptWatch {
  public:
    explicit InterruptWatch(std::function<void(const std::string&)> on_signal);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

  private:
    void watch();

    std::function<void(const std::string&)> on_signal_;
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
};

}  // namespace hotspot
