#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "gui/process_tree.hpp"

namespace hotspot::gui {

namespace {

// Whether the child ended, leaving it unreaped: while it is a zombie its
// process group id cannot name another group.
bool ended_unreaped(int pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

void end_process_tree(Subprocess& child) {
    // Asked first, so that the tool may stop its writer cleanly; then forced,
    // so that neither it nor what it started outlives the Cancel.
    const int pid = child.pid();
    ::kill(-pid, SIGTERM);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!ended_unreaped(pid) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    child.wait();
}

}  // namespace hotspot::gui
