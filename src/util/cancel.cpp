/*
 * Lets one side stop the thread and processes another side has started. Register scopes and
 * cancel() share one mutex: a process started and registered inside a scope is either in the list
 * cancel() copies, or its scope never opens. The thread pointer is atomic and kept apart from that
 * mutex. A thread holding a Register must not call cancel(), cancelled() or processes(), as the
 * mutex is not recursive.
 */
#include "util/cancel.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "fmt/format.h"

namespace hotspot {

CancelEvent::Register::Register(CancelEvent& event) : event_(event), lock_(event.mutex_) {
    // A closed event never lets a new registration through.
    event_.closed_cv_.wait(lock_, [this] { return !event_.closed_; });
}

CancelEvent::Register::~Register() = default;

void CancelEvent::Register::register_process(ProcessId pid) {
    auto& list = event_.processes_;
    if (std::find(list.begin(), list.end(), pid) == list.end()) {
        list.push_back(pid);
    }
}

void CancelEvent::Register::unregister_process(ProcessId pid) {
    auto& list = event_.processes_;
    const auto it = std::find(list.begin(), list.end(), pid);
    if (it == list.end()) {
        throw std::invalid_argument(fmt::format("process {} is not registered", pid));
    }
    list.erase(it);
}

void CancelEvent::register_thread(std::shared_ptr<StoppableThread> thread) {
    thread_.store(std::move(thread));
}

void CancelEvent::unregister_thread() {
    thread_.store(nullptr);
}

void CancelEvent::cancel() {
    // Done before taking the lock, so a thread that is winding down can still open a Register
    // scope. Running out of time does not keep the processes from being stopped.
    if (auto thread = thread_.load()) {
        try {
            thread->stop();
            thread->join_for(thread_stop_limit_);
        } catch (const std::exception& e) {
            std::cout << fmt::format("Failed to stop thread: {}", e.what()) << std::endl;
        }
        unregister_thread();
    }
    std::vector<ProcessId> targets;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Signalled from a copy, outside the lock. The list itself no longer changes, since no
        // scope opens on a closed event.
        targets = processes_;
    }
    for (const ProcessId pid : targets) {
        try {
            // One process that cannot be signalled must not spare the rest.
            terminate_process(pid);
        } catch (const std::exception& e) {
            std::cout << fmt::format("Failed to stop PID {}: {}", pid, e.what()) << std::endl;
        }
    }
}

bool CancelEvent::cancelled() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::vector<ProcessId> CancelEvent::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

}  // namespace hotspot
