/*
 * Ends a process on POSIX hosts by sending SIGTERM, which the process may handle or ignore.
 */
#include <cerrno>
#include <csignal>
#include <system_error>

#include "util/cancel.hpp"

namespace hotspot {

void terminate_process(ProcessId pid) {
    // kill() takes zero and negative ids as process groups, so they must not reach it.
    if (pid <= 0) {
        throw std::system_error(EINVAL, std::generic_category(), "not a process id");
    }
    if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        throw std::system_error(errno, std::generic_category(), "kill");
    }
}

}  // namespace hotspot
