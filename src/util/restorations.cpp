#include "util/restorations.hpp"

#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

namespace hotspot::restorations {
namespace {

struct Pending {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::function<void()>>> actions;
};

Pending& pending() {
    static Pending instance;
    return instance;
}

}  // namespace

void add(const std::string& key, std::function<void()> undo) {
    auto& p = pending();
    const std::lock_guard lock(p.mutex);
    std::erase_if(p.actions, [&](const auto& action) { return action.first == key; });
    p.actions.emplace_back(key, std::move(undo));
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
        actions.swap(p.actions);
    }
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        try {
            it->second();
        } catch (const std::exception& e) {
            std::cerr << "Could not undo " << it->first << ": " << e.what() << std::endl;
        }
    }
}

}  // namespace hotspot::restorations
