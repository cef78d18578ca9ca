/*
 * Carries SIGINT and SIGTERM from the signal handler to an ordinary thread: the handler writes the
 * signal's number into a pipe as one byte, and the watcher thread blocks in a read and calls the
 * callback for it. The constructor publishes the write end before it installs the handlers, so the
 * first signal already finds the pipe. The destructor puts the old handlers back before it ends
 * the thread and closes the pipe.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include "console/interrupt_watch.hpp"

namespace hotspot {
namespace {

// One watch at a time: the handler only writes the signal's number into the
// watch's pipe, the one thing a signal handler may safely do here.
std::atomic<int> g_write_end{-1};
struct sigaction g_previous_int {};
struct sigaction g_previous_term {};

extern "C" void on_watched_signal(int sig) {
    // The write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    if (const int fd = g_write_end.load(); fd >= 0) {
        [[maybe_unused]] const auto n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(const std::string&)> on_signal)
    : on_signal_(std::move(on_signal)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    g_write_end = pipe_[1];
    struct sigaction action {};
    action.sa_handler = on_watched_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previous_int);
    ::sigaction(SIGTERM, &action, &g_previous_term);
    watcher_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &g_previous_int, nullptr);
    ::sigaction(SIGTERM, &g_previous_term, nullptr);
    const char end = 0;  // no signal has the number 0
    [[maybe_unused]] const auto n = ::write(pipe_[1], &end, 1);
    // Waits for a callback that is still running, so the pipe and on_signal_ outlive their last
    // use.
    watcher_.join();
    g_write_end = -1;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void InterruptWatch::watch() {
    char sig = 0;
    while (true) {
        const auto n = ::read(pipe_[0], &sig, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || sig == 0) {
            return;
        }
        // sigabbrev_np leaves the prefix out: for SIGINT it gives "INT", and null for an unknown
        // number.
        on_signal_(::sigabbrev_np(sig) ? std::string("SIG") + ::sigabbrev_np(sig) : "signal");
    }
}

}  // namespace hotspot
