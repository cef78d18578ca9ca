/*
 * Reads the text an emulator writes on its serial console, first to wait for a prompt, then to
 * keep the pipe from filling. A wait takes the pipe chunk by chunk until the awaited text ends
 * what has come, and fails when the console stays silent too long or a watched emulator ends.
 * Afterwards a background thread goes on reading the same descriptor. Both keep a bounded tail of
 * the output, from which the failure message picks the emulator's last words. The console stream
 * owns the pipe, so it must outlive its readers, and a wait must be over before a drain starts, or
 * the two would split the bytes between them.
 */
#include "guest/guest_console.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "guest/qemu.hpp"
#include "util/humanize.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

using Clock = std::chrono::steady_clock;

// What is kept of a console's output for an emulator's last words.
constexpr std::size_t kTailBytes = 4096;

// Keeps the last kTailBytes of what is passed in over many calls: with 4000 bytes held and 200
// more coming, the string grows to 4200 and loses its first 104. The cut counts bytes, so the tail
// may begin inside a line or a character.
void keep_tail(std::string& tail, std::string_view bytes) {
    // A piece that fills the tail by itself replaces it, which spares appending a large read just
    // to cut it again.
    if (bytes.size() >= kTailBytes) {
        tail.assign(bytes.substr(bytes.size() - kTailBytes));
        return;
    }
    tail += bytes;
    if (tail.size() > kTailBytes) {
        tail.erase(0, tail.size() - kTailBytes);
    }
}

void make_pipe(int fds[2]) {
    // Close-on-exec keeps both ends from leaking into programs started later; a child gets an end
    // when it is duplicated onto one of its own descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create a console pipe");
    }
}

// Resets the descriptor to -1, so a second call does nothing and cannot close a number the system
// has since given to another file.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "Cannot write to the console");
        }
        // A write may take just a part of the data; the next round sends the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits until `fd` is readable or `deadline` passes; false on the latter.
bool readable_before(int fd, Clock::time_point deadline) {
    while (true) {
        // Rounded up, so that 0.3 ms left makes a 1 ms poll instead of an early false.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // A pipe that has hung up with nothing to read counts as readable too; the read that
        // follows then returns an empty chunk.
        if (ready > 0) {
            return true;
        }
        // A poll that ran out or was interrupted by a signal goes round again. The time left is
        // computed anew from the fixed deadline, so signals do not lengthen the wait.
        if (ready < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "Cannot wait for the console");
        }
    }
}

// Returns what a single read gives, 1024 bytes at most. It blocks while the pipe is empty and a
// write end is open; an empty string means the end of the stream.
std::string read_chunk(int fd) {
    char buffer[1024];
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot read the console");
    }
    return {buffer, static_cast<std::size_t>(n)};
}

}  // namespace

std::string emulator_last_words(std::string_view output, std::string_view program) {
    std::string last;
    std::string own_error;
    const std::string prefix = std::string(program) + ":";
    for (const auto& line : split_lines(output)) {
        const std::string text(trim(line));
        if (text.empty()) {
            continue;
        }
        last = text;
        if (!program.empty() && text.starts_with(prefix)) {
            own_error = text;
        }
    }
    // Output cut by bytes may hold half a character, so the chosen line is made valid UTF-8 before
    // it goes into a message.
    return to_valid_utf8(own_error.empty() ? last : own_error);
}

std::string emulator_stopped_message(int status, std::string_view when, std::string_view output,
                                     std::string_view program) {
    const std::string how = status < 0 ? fmt::format("killed by signal {}", -status)
                                       : fmt::format("exit status {}", status);
    const std::string words = emulator_last_words(output, program);
    return fmt::format("The emulator stopped ({}) {}{}", how, when,
                       words.empty() ? ", printing nothing" : ": " + words);
}

std::string prompt_timeout_text(std::string_view awaited, std::chrono::milliseconds timeout) {
    return fmt::format(
        "the guest's console did not show \"{}\" within {} of silence: the guest did not "
        "finish booting (a master image this emulator cannot start, or a machine too slow for "
        "the time limit). Run it again with --verbose to see the guest's console",
        awaited, human_timespan(std::chrono::duration<double>(timeout).count()));
}

std::string bytes_literal(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    // The quoting follows Python's repr: double quotes serve when the text has a single quote and
    // no double one, so it's becomes b"it's". With both kinds present, single quotes are used and
    // those inside are escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out = "b";
    out += quote;
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would not format as two hex
        // digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

ConsoleStream::ConsoleStream() {
    int fds[2];
    make_pipe(fds);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

ConsoleStream::~ConsoleStream() {
    close_fd(read_fd_);
    close_fd(write_fd_);
}

std::string read_waiting(int read_fd) {
    std::string text;
    // The deadline lies 1 ms ahead because readable_before returns false without polling once its
    // deadline has passed. The loop ends at the first millisecond without output, or at the end of
    // the stream.
    while (readable_before(read_fd, Clock::now() + std::chrono::milliseconds(1))) {
        const std::string chunk = read_chunk(read_fd);
        if (chunk.empty()) {
            break;
        }
        text += chunk;
    }
    return text;
}

std::optional<std::vector<std::string>> wait_signal(int read_fd, int write_fd,
                                                    std::string_view awaited,
                                                    std::chrono::milliseconds timeout,
                                                    bool want_chunks, Logger* logger,
                                                    EmulatorWatch* watch) {
    std::string ring;
    std::string unwatched;
    // With a watch, the tail lives in the caller's object and carries over to later waits; without
    // one, a local string takes its place so that the code below needs no second case.
    std::string& tail = watch != nullptr ? watch->output : unwatched;
    std::vector<std::string> chunks;
    const auto show = [&](const std::string& chunk) {
        // A chunk may cut a character in two; such a chunk is not shown.
        if (logger != nullptr && !chunk.empty() && to_valid_utf8(chunk) == chunk) {
            logger->raw_detail(chunk);
        }
    };
    while (true) {
        // The one-shot timer of this read: it restarts after every chunk.
        bool timed_out = false;
        std::string chunk;
        const auto deadline = Clock::now() + timeout;
        bool readable = false;
        // A watched wait is cut into slices of kEmulatorCheck, and the deadline stays fixed
        // meanwhile: a 500 ms limit is polled as about 200, 200 and 100 ms, with a look at the
        // emulator after each silent slice.
        while (!readable && Clock::now() < deadline) {
            const auto slice =
                watch != nullptr ? std::min(deadline, Clock::now() + kEmulatorCheck) : deadline;
            readable = readable_before(read_fd, slice);
            if (readable || watch == nullptr) {
                continue;
            }
            if (const auto status = watch->exit_status()) {
                // What it wrote before it ended is in the stream already.
                const std::string last = read_waiting(read_fd);
                keep_tail(tail, last);
                show(last);
                throw QemuException(emulator_stopped_message(*status, "before the guest was up",
                                                             tail, watch->program));
            }
        }
        if (!readable) {
            timed_out = true;
            // The stream has just been found empty, so this short write
            // cannot block; it is read back like any chunk.
            write_all(write_fd, kBootTimeoutNotice);
            chunk = read_chunk(read_fd);
        } else {
            chunk = read_chunk(read_fd);
            if (chunk.empty()) {
                // The end of the stream, which only a closed write end of
                // ours allows: nothing more will come, so the time limit runs.
                std::this_thread::sleep_for(timeout);
                timed_out = true;
                chunk = kBootTimeoutNotice;
            }
        }
        // Holds as many last bytes as the awaited text has, so a prompt split over two chunks is
        // still found: for "login: ", the chunks "log" and "in: " leave "login: ".
        ring += chunk;
        if (ring.size() > awaited.size()) {
            ring.erase(0, ring.size() - awaited.size());
        }
        keep_tail(tail, chunk);
        if (want_chunks) {
            chunks.push_back(chunk);
        }
        show(chunk);
        // Looked at after the chunk has been recorded, so the time-out notice is in the tail and
        // in the returned list, and before the comparison, so a time-out is not taken for a match.
        if (timed_out) {
            if (want_chunks) {
                return chunks;
            }
            if (logger != nullptr) {
                logger->detail(fmt::format("wait signal timeout: {}", bytes_literal(awaited)));
            }
            throw QemuException(prompt_timeout_text(awaited, timeout));
        }
        // Equality asks for the text at the very end: "login: x" in one chunk leaves "ogin: x",
        // and the wait goes on.
        if (ring == awaited) {
            return std::nullopt;
        }
    }
}

// Starts the thread last, once the stop pipe exists. The thread holds its own copies of both
// descriptor numbers, so it does not depend on members that the destructor resets; it shares the
// tail under the mutex.
ConsoleDrain::ConsoleDrain(int read_fd, std::string earlier)
    : read_fd_(read_fd), tail_(std::move(earlier)) {
    int fds[2];
    make_pipe(fds);
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    thread_ = std::thread([this, read_fd, stop = stop_read_] {
        char buffer[65536];
        while (true) {
            pollfd pfds[2] = {{read_fd, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(pfds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // The stop pipe comes first, so a guest that keeps printing cannot delay the
            // destructor. Closing the write end may report a hang-up and not POLLIN, hence the
            // test for a nonzero value.
            if (pfds[1].revents != 0) {
                return;
            }
            if (pfds[0].revents != 0) {
                // Read and kept under the lock: once the stream is empty, the
                // tail holds all of it.
                const std::lock_guard lock(mutex_);
                const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
                // The end of the stream or a real error ends the thread; an interrupted read or an
                // empty non-blocking one goes back to poll.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    return;
                }
                if (n > 0) {
                    keep_tail(tail_, {buffer, static_cast<std::size_t>(n)});
                }
            }
        }
    });
}

std::string ConsoleDrain::tail() {
    // The drain reads at once; what an ended emulator wrote last is read
    // within a moment.
    const auto limit = Clock::now() + std::chrono::milliseconds(200);
    int pending = 0;
    // FIONREAD gives the number of bytes still unread in the pipe. Zero alone would not do, as the
    // thread may have taken bytes out and not stored them yet; the lock below waits for that step
    // to finish.
    while (::ioctl(read_fd_, FIONREAD, &pending) == 0 && pending > 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::lock_guard lock(mutex_);
    return tail_;
}

ConsoleDrain::~ConsoleDrain() {
    close_fd(stop_write_);  // wakes the thread: its poll sees the end of the stop pipe
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closed after the join, since until then the thread may still be polling this descriptor.
    close_fd(stop_read_);
}

}  // namespace hotspot
