#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hotspot::testing {

// What an in-process stand-in received, in order, as (kind, text) pairs: the
// kind names the call ("std", "stage" ...), the text is what it was given.
// Stand-ins derive from it or hold one; calls may come from several threads.
class CallRecord {
  public:
    struct Entry {
        std::string kind;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    void add(std::string_view kind, std::string_view text) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::string(kind), std::string(text)});
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Texts of the entries of one kind, in order.
    std::vector<std::string> texts(std::string_view kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            if (e.kind == kind) {
                out.push_back(e.text);
            }
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace hotspot::testing
