/*
 * Keeps the host awake during a build and gives it back its usual sleep behaviour afterwards.
 * prevent_sleep picks the means by platform: a state on the calling thread, an X window handed to
 * xdg-screensaver, or a running caffeinate child. What undoing needs travels in the returned
 * SleepReference, which the caller keeps and passes to restore_sleep_policy. The program paths and
 * the Windows call sit in function-local statics that the setters swap, so a replacement must be
 * in place before prevent_sleep runs.
 */
#include "host/sleep.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/sleep_native.hpp"
#include "process/process.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace win32 {
namespace {

ExecutionStateFunction& current_execution_state_function() {
    static ExecutionStateFunction function = native_execution_state_function();
    return function;
}

}  // namespace

// After the swap the parameter holds the old function, so a caller can put it back with a second
// call.
ExecutionStateFunction set_execution_state_function(ExecutionStateFunction function) {
    std::swap(current_execution_state_function(), function);
    return function;
}

std::uint32_t set_thread_execution_state(std::uint32_t flags) {
    return current_execution_state_function()(flags);
}

}  // namespace win32

namespace {

SleepPrograms& current_programs() {
    static SleepPrograms programs;
    return programs;
}

// Suspends the screensaver for as long as the window lives; the window id is
// the reference whether or not xdg-screensaver accepted it, so that restoring
// still asks it to resume.
std::optional<std::string> suspend_screensaver(Logger* logger) {
    log_detail(logger, "Suspending xdg-screensaver");
    std::optional<std::string> window_id;
    try {
        // A window id of 62914561 becomes "0x3c00001". If making the window throws, window_id
        // stays empty and resume_screensaver has nothing to undo.
        window_id = fmt::format("{:#x}", x11::create_unmapped_window());
        const Command cmd = {sleep_programs().xdg_screensaver, "suspend", *window_id};
        SubprocessOptions options;
        // xdg-screensaver leaves a child behind that watches the window; it must
        // not hold a pipe of ours open.
        options.stdout_mode = Output::inherit;
        options.stderr_mode = Output::inherit;
        // The log names the command the shell runs, not the shell.
        Subprocess shell =
            start_logged({"/bin/sh", "-c", fmt::format("{} {} {}", cmd[0], cmd[1], cmd[2])},
                         options, logger, "Calling " + list_form(cmd));
        const int status = shell.wait();
        if (status != 0) {
            // Caught just below, so a refusal is logged the same way as a missing display and the
            // build goes on.
            throw std::runtime_error(fmt::format("xdg-screensaver returned {}", status));
        }
    } catch (const std::exception& error) {
        log_err(logger,
                fmt::format("Unable to disable sleep ({}). Please do it manually.", error.what()));
    }
    return window_id;
}

void resume_screensaver(const std::optional<std::string>& window_id, Logger* logger) {
    log_detail(logger,
               fmt::format("Resuming xdg-screensaver (wid #{})", window_id.value_or("none")));
    if (!window_id) {
        return;
    }
    // This runs in the build's final clean-up: a missing program must not hide
    // how the build itself ended.
    try {
        subprocess_pretty_call({sleep_programs().xdg_screensaver, "resume", *window_id}, logger);
    } catch (const std::system_error& error) {
        log_err(logger, error.what());
    }
}

}  // namespace

const SleepPrograms& sleep_programs() {
    return current_programs();
}

SleepPrograms set_sleep_programs(SleepPrograms programs) {
    std::swap(current_programs(), programs);
    return programs;
}

SleepReference prevent_sleep(Logger* logger) {
    SleepReference reference;
    if (platform() == Platform::on_win32) {
        log_std(logger, "Setting ES_SYSTEM_REQUIRED mode to current thread");
        // ES_CONTINUOUS makes the other two flags last until the next call that carries it;
        // without it they would only restart the idle timers once. The combined value is
        // 0x80000003.
        win32::set_thread_execution_state(WINDOWS_SLEEP_FLAGS.ES_CONTINUOUS |
                                          WINDOWS_SLEEP_FLAGS.ES_SYSTEM_REQUIRED |
                                          WINDOWS_SLEEP_FLAGS.ES_DISPLAY_REQUIRED);
    } else if (platform() == Platform::on_linux) {
        reference.window_id = suspend_screensaver(logger);
    } else if (platform() == Platform::on_darwin) {
        const Command cmd = {sleep_programs().caffeinate, "-dsi"};
        SubprocessOptions options;
        options.stdout_mode = Output::inherit;
        options.stderr_mode = Output::inherit;
        options.startup = startup_info_args();
        // The child outlives this call: the reference owns it, and with no time limit on its
        // command line caffeinate runs until it is killed.
        reference.caffeinate.emplace(
            start_logged(cmd, options, logger, "Calling " + list_form(cmd)));
    }
    return reference;
}

void restore_sleep_policy(SleepReference& reference, Logger* logger) {
    if (platform() == Platform::on_win32) {
        log_std(logger, "Restoring ES_CONTINUOUS mode to current thread");
        // ES_CONTINUOUS alone replaces the earlier lasting state, which drops the system and
        // display flags.
        win32::set_thread_execution_state(WINDOWS_SLEEP_FLAGS.ES_CONTINUOUS);
    } else if (platform() == Platform::on_linux) {
        resume_screensaver(reference.window_id, logger);
    } else if (platform() == Platform::on_darwin && reference.caffeinate) {
        Subprocess& child = *reference.caffeinate;
        log_std(logger, fmt::format("Stopping caffeinate process #{}", child.pid()));
        // The kill comes first, since the child would not end by itself and the wait would use up
        // its five seconds.
        child.kill();
        child.wait_for(std::chrono::seconds(5));
        // With the reference emptied, a second call on macOS finds no child and does nothing.
        reference.caffeinate.reset();
    }
}

}  // namespace hotspot
