#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

using DateTime = std::chrono::system_clock::time_point;

// Stage ids in build order; their position + 1 is the stage number.
struct StageInfo {
    const char* id;
    const char* name;
};
extern const std::vector<StageInfo> STAGES;

int get_stage_number(const std::string& stage_id);
std::string get_stage_name(const std::string& stage_id);

struct StageDuration {
    DateTime start;
    DateTime end;
    std::chrono::duration<double> duration{};
};

// Stage and progress bookkeeping shared by the console and window loggers.
// Every query may run on another thread than the build: the state is guarded.
class ProgressHelper : public Logger {
  public:
    ProgressHelper();

    void start(bool will_write) override;
    void stage(const std::string& stage_id) override;
    void progress(std::optional<double> numerator, double denominator = 1) override;
    void ansible(std::string_view line) override;
    void complete() override;
    void failed(std::string_view error = "?") override;
    void summary() override;
    void reset() override;

    std::string stage_id() const;
    std::optional<double> stage_progress() const;
    bool will_write() const;
    std::string stage_name() const;
    int stage_number() const;
    int nb_of_stages() const;
    std::string stage_numbers() const;
    std::string get_stage_string(const std::string& stage_id) const;
    double get_overall_progress() const;
    std::map<std::string, StageDuration> durations() const;
    std::optional<std::vector<std::string>> tasks() const;
    DateTime started_on() const;
    std::optional<DateTime> ended_on() const;

  protected:
    // The clock, replaceable so tests can give fixed dates.
    virtual DateTime now() const { return std::chrono::system_clock::now(); }

  private:
    void clean_up_stage_locked(DateTime now);
    int nb_of_stages_locked() const { return will_write_ ? 6 : 5; }

    mutable std::mutex mutex_;
    std::string stage_id_ = "init";
    std::optional<double> stage_progress_;
    bool will_write_ = false;
    DateTime started_on_;
    std::optional<DateTime> ended_on_;
    std::map<std::string, StageDuration> durations_;
    std::optional<DateTime> stage_started_on_;
    std::optional<std::vector<std::string>> tasks_;
};

// Reads the "### TASKS ###" line the playbook runner prints: the task names,
// or nothing when any piece is malformed.
std::optional<std::vector<std::string>> parse_task_list(std::string_view line);

// The task name of a "TASK [name] ****" line, or nothing.
std::optional<std::string> parse_task_start(std::string_view line);

// Local time of day ("14:05:09") and full date and time in the locale's form.
std::string format_time_of_day(DateTime when);
std::string format_date_time(DateTime when);

}  // namespace hotspot
