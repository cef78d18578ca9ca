#pragma once

#include <functional>
#include <string>
#include <thread>

namespace hotspot {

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
