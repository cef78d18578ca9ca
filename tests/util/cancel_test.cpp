/*
 * Checks cancellation against real child processes and fake threads. Processes are registered
 * through a scope obtained from lock(), threads directly on the event, and cancel() is then
 * expected to send SIGTERM to the processes and stop the threads. The tests also cover failures
 * during cancel, its time limit, and how it excludes scopes that are open or requested later.
 */
#include "util/cancel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace hotspot {
namespace {

using namespace std::chrono_literals;

// The 30 seconds outlast the 5 second wait in wait_for_signal(), so a sleeper that ends in time
// was ended by a signal.
pid_t start_sleeper() {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), nullptr), 0);
    return pid;
}

// The signal that ended a child, reaping it; 0 when it is still running after 5 s.
int wait_for_signal(pid_t pid) {
    // 500 rounds of 10 ms make the 5 seconds. A child that exits by itself gives -1, which matches
    // no signal number.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    // Kills and reaps the survivor, so a failing test leaves no process behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}

// A thread without a real thread behind it: stop() can work, be ignored or throw, and join_for()
// uses up its whole limit unless a stop took effect.
class FakeThread : public StoppableThread {
  public:
    explicit FakeThread(bool ignore_stop, bool fail_stop = false)
        : ignore_stop_(ignore_stop), fail_stop_(fail_stop) {}
    void stop() override {
        // Counted before the throw, so failed attempts are included.
        stop_calls++;
        if (fail_stop_) {
            throw std::runtime_error("no handle");
        }
        if (!ignore_stop_) {
            stopped_ = true;
        }
    }
    bool join_for(std::chrono::milliseconds limit) override {
        if (!stopped_) {
            std::this_thread::sleep_for(limit);
        }
        return stopped_;
    }
    std::atomic<int> stop_calls = 0;

  private:
    bool ignore_stop_;
    bool fail_stop_;
    std::atomic<bool> stopped_ = false;
};

TEST(CancelEvent, TerminatesRegisteredProcessesOnce) {
    CancelEvent event;
    const pid_t a = start_sleeper();
    const pid_t b = start_sleeper();
    {
        auto scope = event.lock();
        scope.register_process(a);
        scope.register_process(b);
        // Registering the same process again must not add a second entry: the list stays {a, b}.
        scope.register_process(a);
    }
    EXPECT_EQ(event.processes(), (std::vector<ProcessId>{a, b}));
    event.cancel();
    EXPECT_EQ(wait_for_signal(a), SIGTERM);
    EXPECT_EQ(wait_for_signal(b), SIGTERM);
    EXPECT_TRUE(event.cancelled());
}

TEST(CancelEvent, UnregisterOfAnUnknownProcessIsAnError) {
    CancelEvent event;
    auto scope = event.lock();
    scope.register_process(42);
    scope.unregister_process(42);
    EXPECT_THROW(scope.unregister_process(42), std::invalid_argument);
}

TEST(CancelEvent, EndedProcessesAndFailingThreadsAreReportedNotRaised) {
    CancelEvent event;
    const pid_t gone = start_sleeper();
    // Killed and reaped first, so the PID names no process when cancel tries to signal it.
    kill(gone, SIGKILL);
    waitpid(gone, nullptr, 0);
    const pid_t alive = start_sleeper();
    {
        auto scope = event.lock();
        scope.register_process(gone);
        scope.register_process(alive);
    }
    event.register_thread(std::make_shared<FakeThread>(false, true));
    ::testing::internal::CaptureStdout();
    event.cancel();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to stop thread: no handle"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to stop PID " + std::to_string(gone) + ": "), std::string::npos)
        << out;
    // Neither the throwing thread nor the ended process may keep cancel from reaching the
    // remaining one.
    EXPECT_EQ(wait_for_signal(alive), SIGTERM);
}

TEST(CancelEvent, AThreadIgnoringStopDelaysCancelByTheLimitOnly) {
    // The limit is shortened to 300 ms; the fake sleeps through all of it, which gives the lower
    // bound checked below.
    CancelEvent event(300ms);
    auto thread = std::make_shared<FakeThread>(true);
    event.register_thread(thread);
    const auto start = std::chrono::steady_clock::now();
    event.cancel();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(thread->stop_calls, 1);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);
}

TEST(CancelEvent, WaitsForAScopeInProgressAndClosesForGood) {
    // Outlives the test: a thread stays blocked on it until the program ends.
    static auto* const kept = new CancelEvent;
    CancelEvent& event = *kept;
    std::promise<void> inside;
    std::atomic<bool> release = false;
    pid_t pid = 0;
    std::thread worker([&] {
        auto scope = event.lock();
        // Tells the test that the scope is open, so cancel is certain to arrive while it is held.
        inside.set_value();
        // Cancel arrives while the process is being started and registered.
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        pid = start_sleeper();
        scope.register_process(pid);
    });
    inside.get_future().wait();
    auto cancelled = std::async(std::launch::async, [&] { event.cancel(); });
    // Still waiting after 100 ms, because the worker has not left its scope.
    EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
    release = true;
    cancelled.wait();
    worker.join();
    // The process registered after cancel was called must still be terminated; the join above
    // makes reading `pid` safe.
    EXPECT_EQ(wait_for_signal(pid), SIGTERM);

    // A new scope never opens now, and a second cancel returns at once.
    auto late = std::async(std::launch::async, [&] { event.cancel(); });
    EXPECT_EQ(late.wait_for(2s), std::future_status::ready);
    // Joining this thread would hang the test, since lock() is expected never to return after a
    // cancel.
    std::thread blocked([&] { auto scope = event.lock(); });
    blocked.detach();  // stays blocked until the test program ends, by design
    std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace hotspot
