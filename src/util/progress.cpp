/*
 * Tracks how far a build has come: the current stage, the fraction done within it, the time each
 * stage took and the overall fraction. stage() closes the running stage and opens the next, while
 * complete() and failed() close the last one and summary() prints the recorded times. ansible()
 * derives the fraction from the playbook runner's output, matching task headings against a task
 * list read earlier in the same stage. One non-recursive mutex guards the state, so it is released
 * before update(), step() or std() is called, and helpers ending in _locked expect it to be held.
 */
#include "util/progress.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <regex>

#include "fmt/format.h"
#include "util/humanize.hpp"

namespace hotspot {

const std::vector<StageInfo> STAGES = {
    {"master", "Retrieve Master Image"},
    {"download", "Download contents"},
    {"setup", "Image configuration (virtualized)"},
    {"copy", "Copy contents onto image"},
    {"move", "Post-process contents (virtualized)"},
    {"write", "SD-card creation"},
};

// Gives 0 for an id outside STAGES, such as the initial "init"; callers take 0 to mean that no
// numbered stage is running.
int get_stage_number(const std::string& stage_id) {
    for (size_t i = 0; i < STAGES.size(); ++i) {
        if (stage_id == STAGES[i].id) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

std::string get_stage_name(const std::string& stage_id) {
    const int number = get_stage_number(stage_id);
    // The test for 0 keeps number - 1 from indexing before the start of the table.
    return number == 0 ? "Preparations" : STAGES[number - 1].name;
}

namespace {

std::string format_local(DateTime when, const char* format) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[128];
    // strftime returns 0 when the text does not fit, leaving the buffer unspecified; building the
    // string from n then gives an empty one.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return {buffer, n};
}

}  // namespace

std::string format_time_of_day(DateTime when) {
    return format_local(when, "%X");
}
std::string format_date_time(DateTime when) {
    return format_local(when, "%c");
}

/*
 * The runner prints the task list as one line, pieces joined by "^":
 *   ### TASKS ### ^playbook: main.yml^^  play #1 (all): all\tTAGS: []^    tasks:^
 *         resize partition\tTAGS: [resize]^      reboot\tTAGS: [resize]
 * The first five pieces are the header; each task piece is six blanks, the
 * name, a tab and its tags.
 */
std::optional<std::vector<std::string>> parse_task_list(std::string_view line) {
    std::vector<std::string> pieces;
    size_t from = 0;
    while (true) {
        const size_t caret = line.find('^', from);
        // The last piece has no caret after it, so npos is passed on as the length and substr
        // takes the rest of the line.
        pieces.emplace_back(
            line.substr(from, caret == std::string_view::npos ? caret : caret - from));
        if (caret == std::string_view::npos) {
            break;
        }
        from = caret + 1;
    }
    static const std::regex task(R"(^\s{6}(.*)\tTAGS\:.*$)");
    std::vector<std::string> names;
    // In the example above, index 5 is the "resize partition" piece. A line of five pieces or
    // fewer gives an empty list, whereas a single malformed task piece rejects the whole line.
    for (size_t i = 5; i < pieces.size(); ++i) {
        std::smatch match;
        if (!std::regex_match(pieces[i], match, task)) {
            return std::nullopt;
        }
        names.push_back(match[1]);
    }
    return names;
}

std::optional<std::string> parse_task_start(std::string_view line) {
    static const std::regex start(R"(^TASK \[(.*)\] \*+$)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(line.begin(), line.end(), match, start)) {
        return std::nullopt;
    }
    return match[1].str();
}

ProgressHelper::ProgressHelper() : started_on_(std::chrono::system_clock::now()) {}

void ProgressHelper::reset() {
    // The clock is read before locking because now() is virtual: an override that called one of
    // the queries would block on the mutex.
    const DateTime t = now();
    std::lock_guard lock(mutex_);
    stage_id_ = "init";
    stage_progress_.reset();
    will_write_ = false;
    started_on_ = t;
    ended_on_.reset();
    durations_.clear();
    stage_started_on_.reset();
    tasks_.reset();
}

void ProgressHelper::start(bool will_write) {
    const DateTime t = now();
    std::lock_guard lock(mutex_);
    started_on_ = t;
    will_write_ = will_write;
}

// Records the span of the current stage and clears what belonged to it; the caller holds mutex_.
// Before the first stage() call no stage start is known, so "init" is timed from the start of the
// run. With no stage start and earlier durations present, the span has zero length. Recording an
// id again replaces its earlier entry.
void ProgressHelper::clean_up_stage_locked(DateTime t) {
    DateTime begin = t;
    if (stage_started_on_) {
        begin = *stage_started_on_;
    } else if (durations_.empty()) {
        begin = started_on_;
    }
    durations_[stage_id_] = {begin, t, t - begin};
    stage_started_on_.reset();
    stage_progress_.reset();
    tasks_.reset();
}

void ProgressHelper::stage(const std::string& stage_id) {
    {
        const DateTime t = now();
        std::lock_guard lock(mutex_);
        clean_up_stage_locked(t);
        stage_id_ = stage_id;
        stage_started_on_ = t;
    }
    // Called after the lock's scope has ended, since an update() that reads the state through the
    // queries would otherwise deadlock.
    update();
}

void ProgressHelper::progress(std::optional<double> numerator, double denominator) {
    std::optional<double> value;
    if (numerator) {
        // A zero denominator counts as finished. For example, 3 of 4 gives 0.75, while 5 of 4
        // falls outside 0 to 1 and leaves the progress unknown, as a missing numerator does.
        const double q = denominator == 0 ? 1.0 : *numerator / denominator;
        if (q >= 0 && q <= 1) {
            value = q;
        }
    }
    {
        std::lock_guard lock(mutex_);
        stage_progress_ = value;
    }
    update();
}

// Echoes each line, then, in the "setup" and "move" stages only, reads it for progress. The first
// readable task list is kept until the stage is closed; "TASK [" lines before it are not
// interpreted.
void ProgressHelper::ansible(std::string_view line) {
    std(line);
    std::optional<std::vector<std::string>> known;
    {
        std::lock_guard lock(mutex_);
        if (stage_id_ != "setup" && stage_id_ != "move") {
            return;
        }
        // Copied so that the search below runs without the lock, which progress() takes itself.
        known = tasks_;
    }
    if (!known) {
        if (line.starts_with("### TASKS ###")) {
            auto list = parse_task_list(line);
            if (!list) {
                std::cout << "Unable to read the playbook's task list: " << line << std::endl;
                return;
            }
            std::lock_guard lock(mutex_);
            tasks_ = std::move(list);
        }
        return;
    }
    if (!line.starts_with("TASK [")) {
        return;
    }
    const auto name = parse_task_start(line);
    if (!name) {
        return;
    }
    step(*name);
    const auto it = std::find(known->begin(), known->end(), *name);
    if (it != known->end()) {
        // The index counts the tasks listed before this one: starting the third of four reports
        // 2/4, or 0.5. A task not in the list is still announced by step() but leaves the progress
        // unchanged.
        progress(static_cast<double>(it - known->begin()), static_cast<double>(known->size()));
    }
}

void ProgressHelper::complete() {
    const DateTime t = now();
    std::lock_guard lock(mutex_);
    clean_up_stage_locked(t);
    ended_on_ = t;
}

void ProgressHelper::failed(std::string_view) {
    const DateTime t = now();
    std::lock_guard lock(mutex_);
    clean_up_stage_locked(t);
    ended_on_ = t;
}

void ProgressHelper::summary() {
    std::vector<std::string> lines;
    {
        const DateTime t = now();
        std::lock_guard lock(mutex_);
        // An end time set by complete() or failed() is kept; otherwise the run is taken to end
        // now, and later calls reuse that time.
        if (!ended_on_) {
            ended_on_ = t;
        }
        lines.emplace_back("*** DURATIONS SUMMARY ***");
        // Walks STAGES because the map is sorted by id, not build order. Stages that never ran are
        // skipped, and "init" is not listed, though its time is part of the total.
        for (const auto& info : STAGES) {
            const auto it = durations_.find(info.id);
            if (it == durations_.end()) {
                continue;
            }
            const auto& d = it->second;
            lines.push_back(fmt::format("[{}/{}] {}: {} ({} to {})", get_stage_number(info.id),
                                        nb_of_stages_locked(), info.name,
                                        human_timespan(d.duration.count()),
                                        format_date_time(d.start), format_date_time(d.end)));
        }
        const std::chrono::duration<double> total = *ended_on_ - started_on_;
        lines.push_back(fmt::format("TOTAL: {} ({} to {})", human_timespan(total.count()),
                                    format_date_time(started_on_), format_date_time(*ended_on_)));
    }
    // Printed from the collected lines once the lock is released.
    for (const auto& line : lines) {
        std(line);
    }
}

std::string ProgressHelper::stage_id() const {
    std::lock_guard lock(mutex_);
    return stage_id_;
}

std::optional<double> ProgressHelper::stage_progress() const {
    std::lock_guard lock(mutex_);
    return stage_progress_;
}

bool ProgressHelper::will_write() const {
    std::lock_guard lock(mutex_);
    return will_write_;
}

std::string ProgressHelper::stage_name() const {
    return get_stage_name(stage_id());
}

int ProgressHelper::stage_number() const {
    return get_stage_number(stage_id());
}

int ProgressHelper::nb_of_stages() const {
    std::lock_guard lock(mutex_);
    return nb_of_stages_locked();
}

std::string ProgressHelper::stage_numbers() const {
    // One lock covers both numbers, so they describe the same moment.
    std::lock_guard lock(mutex_);
    return fmt::format("{}/{}", get_stage_number(stage_id_), nb_of_stages_locked());
}

std::string ProgressHelper::get_stage_string(const std::string& stage_id) const {
    return fmt::format("[{}/{}] {}", get_stage_number(stage_id), nb_of_stages(),
                       get_stage_name(stage_id));
}

double ProgressHelper::get_overall_progress() const {
    std::lock_guard lock(mutex_);
    const int number = get_stage_number(stage_id_);
    // Without this, number - 1 would make the result negative before the first stage.
    if (number == 0) {
        return 0;
    }
    // Stages weigh the same whatever their length. With five stages, being halfway through "copy",
    // the fourth, gives 0.2 * 3 + 0.2 * 0.5 = 0.7.
    const double span = 1.0 / nb_of_stages_locked();
    // The write stage of a run announced without a card would pass 100 %.
    return std::min(1.0, span * (number - 1) + (stage_progress_ ? span * *stage_progress_ : 0.0));
}

std::map<std::string, StageDuration> ProgressHelper::durations() const {
    std::lock_guard lock(mutex_);
    return durations_;
}

std::optional<std::vector<std::string>> ProgressHelper::tasks() const {
    std::lock_guard lock(mutex_);
    return tasks_;
}

DateTime ProgressHelper::started_on() const {
    std::lock_guard lock(mutex_);
    return started_on_;
}

std::optional<DateTime> ProgressHelper::ended_on() const {
    std::lock_guard lock(mutex_);
    return ended_on_;
}

}  // namespace hotspot
