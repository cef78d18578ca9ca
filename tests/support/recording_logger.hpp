/*
 * Turns each reporting call of the logger interface into one entry in the inherited call record,
 * whose kind is the method's own name. Text and stage ids are kept, while line endings, numbers
 * and flags are dropped, so a test can compare the order and wording of reports without depending
 * on timing or progress values.
 */
#pragma once

#include <optional>
#include <string>

#include "support/call_record.hpp"
#include "util/logger.hpp"

namespace hotspot::testing {

// A logger that keeps every call as (kind, text) so tests can assert what a
// backend function reported, in order.
class RecordingLogger : public Logger, public CallRecord {
  public:
    void step(std::string_view t, std::string_view = "\n") override { add("step", t); }
    void std(std::string_view t, std::string_view = "\n") override { add("std", t); }
    void err(std::string_view t, std::string_view = "\n") override { add("err", t); }
    void succ(std::string_view t, std::string_view = "\n") override { add("succ", t); }
    void raw_std(std::string_view t) override { add("raw_std", t); }
    void flash(std::string_view t) override { add("flash", t); }
    // Answers as a terminal would and leaves no entry, so asking does not disturb the recorded
    // order.
    bool on_tty() const override { return true; }
    // The empty text stands in for the two numbers: a test sees that the bar was drawn, not how
    // full it was.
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
};

}  // namespace hotspot::testing
