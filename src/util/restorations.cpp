/*
 * Keeps one process-wide, mutex-guarded list of keyed undo actions, which add() and remove() edit
 * and run_pending() empties. The sweep also sets a flag that makes later add() calls run their
 * action instead of queueing it. Actions run with the lock released, so one may itself call add()
 * or remove() without deadlocking.
 */
#include "util/restorations.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace hotspot::restorations {
namespace {

struct Pending {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::function<void()>>> actions;
    bool swept = false;  // the program is ending: a new change is undone at once
};

void run_one(const std::string& key, const std::function<void()>& undo) {
    try {
        undo();
    } catch (const std::exception& e) {
        std::cerr << "Could not undo " << key << ": " << e.what() << std::endl;
    }
}

Pending& pending() {
    static Pending instance;
    return instance;
}

}  // namespace

void add(const std::string& key, std::function<void()> undo) {
    auto& p = pending();
    {
        const std::lock_guard lock(p.mutex);
        if (!p.swept) {
            // Erasing before appending moves a replaced key to the end, so it counts as the latest
            // change.
            std::erase_if(p.actions, [&](const auto& action) { return action.first == key; });
            p.actions.emplace_back(key, std::move(undo));
            return;
        }
    }
    run_one(key, undo);
}

void remove(const std::string& key) {
    auto& p = pending();
    const std::lock_guard lock(p.mutex);
    std::erase_if(p.actions, [&](const auto& action) { return action.first == key; });
}

void run_pending() {
    std::vector<std::pair<std::string, std::function<void()>>> actions;
    {
        auto& p = pending();
        const std::lock_guard lock(p.mutex);
        // Taking the whole list under the lock means a second sweep finds nothing to repeat.
        actions.swap(p.actions);
        p.swept = true;
    }
    // Undone in the reverse order of the changes.
    std::reverse(actions.begin(), actions.end());
    for (const auto& [key, action] : actions) {
        run_one(key, action);
    }
}

}  // namespace hotspot::restorations
