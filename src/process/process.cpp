/*
 * Runs child programs for the rest of the program and logs what was started. Each runner starts
 * its child through start_logged and then differs in what it does with it: collect the output to
 * its end, collect it against a time limit, or let the child go. Elevated commands are first
 * rewritten by get_admin_command and then run like others, except on Windows, where the shell
 * takes them over.
 */
#include "process/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "process/elevation.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

CallResult run_captured(const Command& cmd, Logger* logger, bool check) {
    SubprocessOptions options;
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::merge;
    options.startup = startup_info_args();
    Subprocess child = start_logged(cmd, options, logger);

    CallResult result;
    // The output is drained before the wait: a child that fills the pipe would otherwise block on
    // writing and never exit.
    child.read_lines(
        [&](Subprocess::Stream, const std::string& line) { result.lines.push_back(line); });
    result.status = child.wait();
    if (logger != nullptr) {
        // A failed program's output explains what its caller says next:
        // always shown; otherwise a detail. Neither adds a line end, and the
        // log must keep one line per line.
        const bool explains_failure = result.status != 0;
        for (const auto& line : result.lines) {
            if (explains_failure) {
                logger->raw_std(line + "\n");
            } else {
                logger->raw_detail(line + "\n");
            }
        }
    }
    // Checked after the logging, because the exception names only the command and the output would
    // be missing from the log.
    if (check && result.status != 0) {
        throw CheckCallException(fmt::format("Process {} failed", list_form(cmd)));
    }
    return result;
}

}  // namespace

Subprocess start_logged(const Command& cmd, const SubprocessOptions& options, Logger* logger) {
    return start_logged(cmd, options, logger, "Call: " + list_form(cmd));
}

Subprocess start_logged(const Command& cmd, const SubprocessOptions& options, Logger* logger,
                        std::string_view call_line) {
    Subprocess child(cmd, options);
    // Logged once started: a program that cannot start leaves no trace here.
    log_detail(logger, call_line);
    return child;
}

CallResult subprocess_pretty_call(const Command& cmd, Logger* logger, bool check, bool as_admin) {
    if (!as_admin) {
        return run_captured(cmd, logger, check);
    }
    if (platform() == Platform::on_win32) {
        log_detail(logger, "Call (as admin): " + list_form(cmd));
        // `check` plays no part here: the status is the shell's code, where success is above 32
        // rather than 0, so callers look at shell_result before judging it.
        return {.status = run_as_win_admin(cmd, logger), .lines = {}, .shell_result = true};
    }
    // The logger tells a console caller from the window, and with it whether sudo or a graphical
    // prompt is used.
    const bool from_gui = !is_console_caller(logger);
    return run_captured(get_admin_command(cmd, from_gui, logger), logger, check);
}

CallResult subprocess_pretty_check_call(const Command& cmd, Logger* logger, bool as_admin) {
    return subprocess_pretty_call(cmd, logger, true, as_admin);
}

std::vector<std::string> subprocess_timed_output(const Command& cmd, Logger* logger,
                                                 double timeout) {
    using std::chrono::milliseconds;
    // A negative limit counts as zero.
    const auto limit = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
    // One deadline covers both the reading and the wait for the exit: with a limit of 10 seconds
    // and output that ends after 7, the child has 3 left to exit.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    const auto left = [&] {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as none.
        return std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    };

    SubprocessOptions options;
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::inherit;
    Subprocess child = start_logged(cmd, options, logger, "Getting output of " + list_form(cmd));
    std::vector<std::string> lines;
    bool in_time = true;
    while (in_time) {
        // Once the deadline has passed the time left is negative, hence the floor of zero.
        auto line = child.read_line(std::max(left(), milliseconds(0)));
        if (line) {
            lines.push_back(std::move(*line));
        } else if (child.output_ended()) {
            // No line came because the output is finished, not because time ran out; the child
            // itself may still be running.
            break;
        } else {
            in_time = false;
        }
    }
    std::optional<int> status;
    if (in_time) {
        status = child.wait_for(std::max(left(), milliseconds(0)));
    }
    // Empty either when the reading ran out of time or when the child closed its output but did
    // not exit by the deadline. The lines read so far are dropped in both cases.
    if (!status) {
        child.kill();
        // Reaps the killed child before the exception leaves.
        child.wait();
        throw TimeoutExpired(
            fmt::format("Process {} timed out after {} seconds", list_form(cmd), timeout));
    }
    if (*status != 0) {
        throw CheckCallException(fmt::format("Process {} failed", list_form(cmd)));
    }
    return lines;
}

void subprocess_external(const Command& cmd, Logger* logger) {
    SubprocessOptions options;
    // Inherited streams leave no pipe of ours that the child would depend on after we let it go.
    options.stdout_mode = Output::inherit;
    options.stderr_mode = Output::inherit;
    // Without detach() the temporary's destructor would kill the child at the end of this
    // statement.
    start_logged(cmd, options, logger, "Opening: " + list_form(cmd)).detach();
}

}  // namespace hotspot
