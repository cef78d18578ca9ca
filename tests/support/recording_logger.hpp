#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot::testing {

// A logger that keeps every call as (kind, text) so tests can assert what a
// backend function reported, in order.
class RecordingLogger : public Logger {
  public:
    struct Entry {
        std::string kind;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    void step(std::string_view t, std::string_view = "\n") override { add("step", t); }
    void std(std::string_view t, std::string_view = "\n") override { add("std", t); }
    void err(std::string_view t, std::string_view = "\n") override { add("err", t); }
    void succ(std::string_view t, std::string_view = "\n") override { add("succ", t); }
    void raw_std(std::string_view t) override { add("raw_std", t); }
    void flash(std::string_view t) override { add("flash", t); }
    bool on_tty() const override { return true; }
    void ascii_progressbar(double, double) override { add("ascii_progressbar", ""); }
    void start(bool) override { add("start", ""); }
    void stage(const std::string& id) override { add("stage", id); }
    void progress(std::optional<double>, double) override { add("progress", ""); }
    void ansible(std::string_view line) override { add("ansible", line); }
    void complete() override { add("complete", ""); }
    void failed(std::string_view e) override { add("failed", e); }
    void summary() override { add("summary", ""); }
    void reset() override { add("reset", ""); }
    void update() override { add("update", ""); }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Texts of the entries of one kind, in order.
    std::vector<std::string> texts(const std::string& kind) const {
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
    void add(const char* kind, std::string_view text) {
        std::lock_guard lock(mutex_);
        entries_.push_back({kind, std::string(text)});
    }

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace hotspot::testing
