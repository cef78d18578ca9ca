#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "process/subprocess.hpp"
#include "util/logger.hpp"

namespace hotspot {

// A child ended with a non-zero exit status where that is an error.
class CheckCallException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A child outlived the time limit it was given (it has been killed).
class TimeoutExpired : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct CallResult {
    // Exit status (minus the signal number when a signal ended the child), or
    // the shell's result code when `shell_result` is set.
    int status = 0;
    // Standard output and error, joined, one entry per line without its end.
    std::vector<std::string> lines;
    // Set on the Windows elevation path: the command was handed to the shell,
    // which runs it by itself; nothing was captured or waited for.
    bool shell_result = false;
};

// Starts `cmd` for a caller that reads, feeds or watches the child itself,
// and logs "Call: " and the list form once it runs, as the runner below does.
// A program that cannot be started raises std::system_error and nothing is
// logged. `logger` may be null.
Subprocess start_logged(const Command& cmd, const SubprocessOptions& options, Logger* logger);

// The same with `call_line` logged instead: a form that leaves out a
// password, or the line the caller's users already know.
Subprocess start_logged(const Command& cmd, const SubprocessOptions& options, Logger* logger,
                        std::string_view call_line);

// Runs `cmd` to its end with standard error joined to standard output, logs
// "Call: " and the list form of what was started, then each output line with
// raw_std. With `check` a non-zero status raises CheckCallException. With
// `as_admin` the command runs elevated (see get_admin_command and
// run_as_win_admin). A program that cannot be started raises
// std::system_error and nothing is logged. `logger` may be null.
CallResult subprocess_pretty_call(const Command& cmd, Logger* logger, bool check = false,
                                  bool as_admin = false);

// subprocess_pretty_call with `check` set.
CallResult subprocess_pretty_check_call(const Command& cmd, Logger* logger, bool as_admin = false);

// The standard output lines of `cmd` (standard error goes to ours). Raises
// TimeoutExpired after killing a child that runs longer than `timeout`
// seconds, and CheckCallException for a non-zero status.
std::vector<std::string> subprocess_timed_output(const Command& cmd, Logger* logger,
                                                 double timeout = 10);

// Starts `cmd` and leaves it to run on its own.
void subprocess_external(const Command& cmd, Logger* logger);

}  // namespace hotspot
