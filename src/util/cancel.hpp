#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hotspot {

using ProcessId = long;

// A thread that can be asked to end and waited for with a time limit.
class StoppableThread {
  public:
    virtual ~StoppableThread() = default;
    virtual void stop() = 0;
    // True when the thread ended within the limit.
    virtual bool join_for(std::chrono::milliseconds limit) = 0;
};

// Shared by a front end and a build: the build registers what it starts, the
// front end's cancel() stops all of it, including a process being started at
// that very moment (starting and registering happen under one lock).
class CancelEvent {
  public:
    // A registration scope: holds the event's lock for its lifetime.
    class Register {
      public:
        explicit Register(CancelEvent& event);
        ~Register();
        Register(const Register&) = delete;
        Register& operator=(const Register&) = delete;

        // Adds a process id unless it is there already.
        void register_process(ProcessId pid);
        // Removes a process id; throws std::invalid_argument when it is not registered.
        void unregister_process(ProcessId pid);

      private:
        CancelEvent& event_;
        std::unique_lock<std::mutex> lock_;
    };

    explicit CancelEvent(std::chrono::milliseconds thread_stop_limit = std::chrono::seconds(5))
        : thread_stop_limit_(thread_stop_limit) {}
    CancelEvent(const CancelEvent&) = delete;
    CancelEvent& operator=(const CancelEvent&) = delete;

    // Enters a registration scope. After cancel() this waits until the
    // program ends, so nothing new can be started.
    Register lock() { return Register(*this); }

    void register_thread(std::shared_ptr<StoppableThread> thread);
    void unregister_thread();

    // Stops the registered thread (waiting at most the stop limit), then
    // closes the event and asks every registered process to terminate.
    // A second call returns at once.
    void cancel();

    bool cancelled() const;
    std::vector<ProcessId> processes() const;

  private:
    friend class Register;

    mutable std::mutex mutex_;
    std::condition_variable closed_cv_;
    bool closed_ = false;
    std::vector<ProcessId> processes_;
    std::atomic<std::shared_ptr<StoppableThread>> thread_;
    std::chrono::milliseconds thread_stop_limit_;
};

// Asks a process to terminate (SIGTERM; TerminateProcess on Windows).
// Throws std::system_error when it cannot be signalled.
void terminate_process(ProcessId pid);

}  // namespace hotspot
