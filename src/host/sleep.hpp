#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "process/subprocess.hpp"
#include "util/logger.hpp"

namespace hotspot {

// Execution-state flags of the Windows kernel, as SetThreadExecutionState takes them.
struct WindowsSleepFlags {
    std::uint32_t ES_AWAYMODE_REQUIRED = 0x00000040;
    std::uint32_t ES_CONTINUOUS = 0x80000000;
    std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
    std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
};
inline constexpr WindowsSleepFlags WINDOWS_SLEEP_FLAGS{};

// What prevent_sleep hands back for restore_sleep_policy: nothing on Windows;
// on Linux the X window that suspends the screensaver, as "0x..." (absent when
// no window could be made); on macOS the running caffeinate child.
struct SleepReference {
    std::optional<std::string> window_id;
    std::optional<Subprocess> caffeinate;
};

// The programs that keep a Linux or macOS host awake. Tests replace them.
struct SleepPrograms {
    std::string xdg_screensaver = "/usr/bin/xdg-screensaver";
    std::string caffeinate = "/usr/bin/caffeinate";
};
const SleepPrograms& sleep_programs();
// Returns the previous programs.
SleepPrograms set_sleep_programs(SleepPrograms programs);

// Keeps the host awake until restore_sleep_policy. On Linux a failure is only
// logged ("Unable to disable sleep. Please do it manually."): a build can go on
// without it. On Windows the state belongs to the calling thread, so both calls
// must come from the same thread.
SleepReference prevent_sleep(Logger* logger);

// Undoes prevent_sleep; the caffeinate child, if any, is stopped and released.
void restore_sleep_policy(SleepReference& reference, Logger* logger);

}  // namespace hotspot
