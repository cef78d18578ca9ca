/*
 * Starts a child with posix_spawnp, carries data over its pipes and collects its exit status. The
 * constructor routes the three standard streams through a SpawnSetup, which owns the child's pipe
 * ends until the start is over, while the object keeps the parent's ends. Reads go from poll()
 * through read_chunk into a queue of finished lines per stream, and read_line and read_lines hand
 * those out. The pid, the reaped flag and the saved status are shared by the waiting, signalling
 * and cleaning-up methods: once a child is reaped its pid must not be used again.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "process/subprocess.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace hotspot {
namespace {

using Clock = std::chrono::steady_clock;

// The code is passed in rather than read from errno, because posix_spawnp returns its error
// instead of setting errno.
std::system_error os_error(int code, const std::string& what) {
    return {code, std::generic_category(), what};
}

// Resetting the variable to -1 makes a second close harmless; without it, a descriptor number
// reused in the meantime could be closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends are close-on-exec from birth, so a child started by another
// thread meanwhile cannot inherit them; ours gets its end through dup2.
void make_pipe(int fds[2]) {
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw os_error(errno, "Cannot create a pipe");
    }
#else
    if (::pipe(fds) != 0) {
        throw os_error(errno, "Cannot create a pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Exit status 3 gives 3 and death by signal 9 gives -9, so the two cannot overlap. The waits here
// do not ask for stopped children, so a status is one or the other.
int decode_status(int raw) {
    if (WIFSIGNALED(raw)) {
        return -WTERMSIG(raw);
    }
    return WEXITSTATUS(raw);
}

// Milliseconds left until `deadline` for poll(): never negative, rounded up
// so that a wait does not end a hair early.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Writing to a child that has gone raises SIGPIPE, whose default action would
// end this whole program. Block it for the write and swallow the one we caused.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // Noted before the write, so that the destructor does not swallow a SIGPIPE that was
        // already pending for someone else.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    }
    ~SigpipeGuard() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            int sig = 0;
            // Take the signal while it is still blocked; restoring the mask first would deliver it
            // and run its default action. As it is already pending, sigwait returns at once.
            sigwait(&pipe_set_, &sig);
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_set_{};
    sigset_t old_mask_{};
    bool was_pending_ = false;
};

// The spawn attributes and file actions of one start, and the pipe ends that
// only the child keeps (the parent closes its copies once the child runs).
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        // Runs on success and on failure alike. A writing end left open here would keep the
        // parent's reader from ever seeing the end of the output.
        close_child_ends();
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Takes ownership of `fd`: it is closed in the parent by close_child_ends. In the child, the
    // duplicate at `target` survives exec while the close-on-exec original goes away.
    void give(int fd, int target) {
        child_ends_.push_back(fd);
        posix_spawn_file_actions_adddup2(&actions_, fd, target);
    }
    // Unlike give, this leaves `from` open in the parent. The duplication happens in the child, so
    // `from` means whatever that number refers to after the actions queued earlier.
    void copy(int from, int target) { posix_spawn_file_actions_adddup2(&actions_, from, target); }
    void discard(int target) {
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
    }
    // On macOS the flag set in finish closes every descriptor that no file action names, so an
    // inherited stream has to be named. Elsewhere it passes through without any action.
    void inherit([[maybe_unused]] int target) {
#ifdef __APPLE__
        posix_spawn_file_actions_addinherit_np(&actions_, target);
#endif
    }

    // Signals the child must not take over from us: a blocked mask, and an
    // ignored SIGPIPE that would make it miss a closed pipe.
    void finish(const StartupInfo& startup) {
        // Each attribute set below takes effect only if its flag is passed as well, so a new
        // attribute needs both.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attr_, &mask);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        if (startup.new_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 means a new group whose id is the child's own pid.
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        // Descriptors that some library opened without close-on-exec must not
        // reach the child either.
#if defined(__APPLE__)
        flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // File actions run in the order they were added, so this has to come after every give and
        // copy: closing from 3 up any earlier would remove the pipe ends they duplicate. Hence
        // finish is called last.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
        posix_spawnattr_setflags(&attr_, flags);
    }

    void close_child_ends() {
        for (int& fd : child_ends_) {
            close_fd(fd);
        }
        child_ends_.clear();
    }

    const posix_spawn_file_actions_t* actions() const {
        return &actions_;
    }
    const posix_spawnattr_t* attr() const {
        return &attr_;
    }

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    std::vector<int> child_ends_;
};

// Our environment with `additions` set on top.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The whole name is compared, so setting LANG drops an inherited "LANG=..." but leaves
        // "LANGUAGE=..." alone. An entry without '=' counts as all name.
        const std::string_view key = text.substr(0, text.find('='));
        const bool replaced = std::any_of(additions.begin(), additions.end(),
                                          [&](const auto& kv) { return kv.first == key; });
        if (!replaced) {
            out.emplace_back(text);
        }
    }
    for (const auto& [key, value] : additions) {
        out.push_back(key);
        out.back().append("=").append(value);
    }
    return out;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged while it is in
// use. The closing null is what ends argv and envp for the spawn call.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Sets up where one of the child's standard streams goes; a captured stream
// leaves our reading end in `parent_fd`.
void route(Output mode, int target, int& parent_fd, SpawnSetup& setup) {
    switch (mode) {
        case Output::capture: {
            int fds[2];
            make_pipe(fds);
            // Handed over at once, so that the constructor's release() closes it if a later step
            // throws.
            parent_fd = fds[0];
            setup.give(fds[1], target);
            break;
        }
        case Output::merge:
            // Duplicates the child's descriptor 1 as it stands by then, so standard output has to
            // be routed before standard error.
            setup.copy(STDOUT_FILENO, target);
            break;
        case Output::inherit:
            setup.inherit(target);
            break;
        case Output::discard:
            setup.discard(target);
            break;
    }
}

}  // namespace

Subprocess::Subprocess(const Command& cmd, const SubprocessOptions& options) {
    if (cmd.empty()) {
        throw std::invalid_argument("Cannot start an empty command");
    }
    if (options.stdout_mode == Output::merge) {
        throw std::invalid_argument("Only standard error can join standard output");
    }
    if (options.stdin_from != nullptr && options.stdin_pipe) {
        throw std::invalid_argument("Standard input is either a pipe or another process' output");
    }
    // A constructor that throws gets no destructor call, so the parent's pipe ends are released by
    // hand in the catch block. By then `setup` has been destroyed and has closed the child's ends.
    try {
        SpawnSetup setup;
        if (options.stdin_from != nullptr) {
            Pipe& source = options.stdin_from->out_;
            // Lines or partial text already read into our buffers would never reach the new child,
            // so such a source is refused.
            if (source.fd < 0 || !source.lines.empty() || !source.splitter.partial().empty()) {
                throw std::invalid_argument("Only unread captured output can feed another process");
            }
            // Once spawned, the child holds the only reading end: the writer
            // gets SIGPIPE instead of blocking for good if the reader stops.
            setup.give(std::exchange(source.fd, -1), STDIN_FILENO);
        } else if (options.stdin_pipe) {
            int fds[2];
            make_pipe(fds);
            stdin_fd_ = fds[1];
            setup.give(fds[0], STDIN_FILENO);
        } else {
            setup.inherit(STDIN_FILENO);
        }
        if (options.stdout_fd >= 0) {
            setup.copy(options.stdout_fd, STDOUT_FILENO);
        } else {
            // Standard output goes first because a merged standard error copies it.
            route(options.stdout_mode, STDOUT_FILENO, out_.fd, setup);
        }
        route(options.stderr_mode, STDERR_FILENO, err_.fd, setup);
        setup.finish(options.startup);

        // argv takes pointers to mutable characters and `cmd` is const, so the arguments are
        // copied. Both vectors have to live until the spawn call returns.
        std::vector<std::string> args(cmd);
        std::vector<char*> argv = pointers(args);
        std::vector<std::string> env_texts;
        std::vector<char*> envp;
        if (!options.environment.empty()) {
            env_texts = merged_environment(options.environment);
            envp = pointers(env_texts);
        }
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, cmd[0].c_str(), setup.actions(), setup.attr(),
                                    argv.data(), envp.empty() ? environ : envp.data());
        if (rc != 0) {
            throw os_error(rc, fmt::format("Cannot start {}", cmd[0]));
        }
        // Set only after a successful start; until then pid_ is -1 and release() has nothing to
        // kill.
        pid_ = pid;
    } catch (...) {
        release();
        throw;
    }
}

Subprocess::~Subprocess() {
    release();
}

// The member defaults (-1 for the pid and the descriptors) are in place before the assignment
// runs, so its release() finds nothing to do.
Subprocess::Subprocess(Subprocess&& other) noexcept {
    *this = std::move(other);
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        // A child this object still holds is killed and reaped before the other one is taken over.
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = other.status_;
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        // Moving a Pipe only copies its descriptor number; without this reset both objects would
        // close the same descriptor.
        other.out_.fd = -1;
        other.err_.fd = -1;
    }
    return *this;
}

// Shared by the destructor, the move assignment and a failed constructor, so it has to cope with a
// half-built or empty object. A running child gets SIGKILL and is then waited for, which keeps it
// from lingering as a zombie. A reaped one is left alone, since its pid may belong to another
// process by now.
void Subprocess::release() {
    close_fd(stdin_fd_);
    close_fd(out_.fd);
    close_fd(err_.fd);
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    pid_ = -1;
}

// Blocks while the pipe is full, until the child reads. Once the child's reading end is gone,
// write fails with EPIPE and the guard keeps the signal away, so the caller gets an exception.
void Subprocess::write_stdin(std::string_view data) {
    if (stdin_fd_ < 0) {
        throw std::logic_error("The standard input of this process is not an open pipe");
    }
    SigpipeGuard guard;
    while (!data.empty()) {
        const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, fmt::format("Cannot write to process {}", pid_));
        }
        // A write may take only part of the data: if 60 of 100 bytes went out, the loop goes on
        // with the remaining 40.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A child that reads to the end of its input sees that end only after this call.
void Subprocess::close_stdin() {
    close_fd(stdin_fd_);
}

// Does a single read, so callers poll first to avoid blocking. It may add several lines to the
// queue or none.
void Subprocess::read_chunk(Pipe& pipe) {
    char buffer[65536];
    ssize_t n = 0;
    do {
        n = ::read(pipe.fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    std::vector<std::string> lines;
    if (n > 0) {
        pipe.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), lines);
    } else {
        // The end of the output (a read error ends it just as well).
        pipe.splitter.finish(lines);
        close_fd(pipe.fd);
    }
    // Converted only once a line is complete, so a UTF-8 character split between two reads is
    // whole again by this point.
    for (const auto& line : lines) {
        pipe.lines.push_back(to_valid_utf8(line));
    }
}

std::optional<std::string> Subprocess::read_line(std::optional<std::chrono::milliseconds> timeout) {
    // One deadline covers the whole call; output that trickles in without ending a line does not
    // extend it.
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    while (true) {
        // Queued lines come before the check for a closed pipe, as the last read may have left
        // several behind.
        if (!out_.lines.empty()) {
            std::string line = std::move(out_.lines.front());
            out_.lines.pop_front();
            return line;
        }
        if (out_.fd < 0) {
            return std::nullopt;
        }
        pollfd pfd{out_.fd, POLLIN, 0};
        // The `::` is needed because the member poll() hides the system call. With a limit of 0
        // this still looks once, so output already waiting is picked up.
        const int ready = ::poll(&pfd, 1, timeout ? remaining_ms(deadline) : -1);
        if (ready < 0 && errno != EINTR) {
            throw os_error(errno, "Cannot wait for process output");
        }
        if (ready == 0) {
            return std::nullopt;
        }
        if (ready > 0) {
            read_chunk(out_);
        }
    }
}

void Subprocess::read_lines(const std::function<void(Stream, const std::string&)>& on_line) {
    const auto deliver = [&](Pipe& pipe, Stream stream) {
        while (!pipe.lines.empty()) {
            // Taken off the queue before the callback runs, so a callback that throws does not see
            // the same line again later.
            const std::string line = std::move(pipe.lines.front());
            pipe.lines.pop_front();
            on_line(stream, line);
        }
    };
    // Lines left over from earlier read_line calls go out first; the loop below delivers only
    // after new input.
    deliver(out_, Stream::out);
    deliver(err_, Stream::err);
    while (out_.fd >= 0 || err_.fd >= 0) {
        pollfd fds[2];
        Pipe* pipes[2];
        nfds_t count = 0;
        // A stream that has ended, or was never captured, is left out; the loop stops when both
        // are closed.
        for (Pipe* pipe : {&out_, &err_}) {
            if (pipe->fd >= 0) {
                fds[count] = {pipe->fd, POLLIN, 0};
                pipes[count++] = pipe;
            }
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw os_error(errno, "Cannot wait for process output");
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, not just POLLIN: a hang-up may arrive alone, and only the read
            // that follows closes the pipe and lets the loop end.
            if (fds[i].revents != 0) {
                read_chunk(*pipes[i]);
                deliver(*pipes[i], pipes[i] == &out_ ? Stream::out : Stream::err);
            }
        }
    }
}

// The system reports an exit only once, so the status is saved and later calls return it. Captured
// output is not read here: drain it first, or a child stuck on a full pipe keeps this waiting.
int Subprocess::wait() {
    if (reaped_) {
        return status_;
    }
    if (pid_ <= 0) {
        throw std::logic_error("There is no process to wait for");
    }
    int raw = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        throw os_error(errno, fmt::format("Cannot wait for process {}", pid_));
    }
    reaped_ = true;
    status_ = decode_status(raw);
    return status_;
}

std::optional<int> Subprocess::poll() {
    if (reaped_) {
        return status_;
    }
    if (pid_ <= 0) {
        throw std::logic_error("There is no process to wait for");
    }
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    // Still running, or interrupted before an answer; either way the caller can ask again.
    if (got == 0 || (got < 0 && errno == EINTR)) {
        return std::nullopt;
    }
    if (got < 0) {
        throw os_error(errno, fmt::format("Cannot wait for process {}", pid_));
    }
    reaped_ = true;
    status_ = decode_status(raw);
    return status_;
}

// Portable waitpid has no time limit: look again at growing intervals, short
// at first because most children we time are quick.
std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        // Asked before the clock is checked, so a limit of 0 still reports a child that has
        // already ended.
        if (auto status = poll()) {
            return status;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // The pauses run 1, 2, 4, 8, 16 and then 25 ms, each cut short at the deadline.
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

void Subprocess::signal(int sig) {
    // An unreaped child keeps its pid, so this cannot hit a stranger.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, sig);
    }
}

// Only sends the signal; the child still has to be reaped, and wait() then returns -15 if the
// signal ended it.
void Subprocess::terminate() {
    signal(SIGTERM);
}

void Subprocess::kill() {
    signal(SIGKILL);
}

void Subprocess::detach() {
    close_fd(stdin_fd_);
    close_fd(out_.fd);
    close_fd(err_.fd);
    if (pid_ > 0 && !reaped_) {
        // The pid is captured by value because this object may be gone long before the child ends.
        std::thread([pid = pid_] {
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    // Forgetting the pid keeps release() from killing the child; from here on wait() and poll()
    // throw std::logic_error.
    pid_ = -1;
    reaped_ = false;
}

}  // namespace hotspot
