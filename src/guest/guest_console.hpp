#pragma once

// The emulator's serial console as the running guest sees it: a pipe whose
// write end is the emulator's standard output and error, read chunk by chunk
// while the guest boots, then drained so the guest never blocks on it.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

// Written into the console stream when a wait's time limit passes.
inline constexpr std::string_view kBootTimeoutNotice = "\nQEMU boot timeout\n";

// Bytes as a byte-string literal, the way error messages show console
// texts: b'login: ', b'\xe2\x82' ...
std::string bytes_literal(std::string_view bytes);

// A prompt the console never showed, in words for a failure's summary: the
// cause and what to do. The literal form goes to the details.
std::string prompt_timeout_text(std::string_view awaited, std::chrono::milliseconds timeout);

// Both ends of the console pipe. The write end stays ours as well as the
// emulator's: an emulator that dies mid-wait then shows no end of file, so a
// wait that must notice it is given an EmulatorWatch.
class ConsoleStream {
  public:
    ConsoleStream();
    ~ConsoleStream();
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    int read_fd() const { return read_fd_; }
    int write_fd() const { return write_fd_; }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// How a wait notices that the emulator has ended, and says how it did.
struct EmulatorWatch {
    // Its exit status (minus the signal number that ended it) once it has
    // ended; nothing while it runs.
    std::function<std::optional<int>()> exit_status;
    // Its program's file name, with which QEMU starts its own error lines.
    std::string program;
    // The end of what the watched waits read: the last words may have come
    // in an earlier wait.
    std::string output = {};
};

// How often a watched wait looks at the emulator.
inline constexpr std::chrono::milliseconds kEmulatorCheck{200};

// The line that tells why the emulator ended: the last line of `output` that
// starts with "`program`:" (QEMU's own error; advice lines may follow it),
// else its last non-empty line; blanks and carriage returns trimmed, invalid
// UTF-8 replaced. Empty when there is none.
std::string emulator_last_words(std::string_view output, std::string_view program);

// "The emulator stopped (exit status 1) {when}: {its last words}", or
// "(killed by signal 9)" for a negative status, and ", printing nothing"
// when there are no last words.
std::string emulator_stopped_message(int status, std::string_view when, std::string_view output,
                                     std::string_view program);

// What the stream holds now, read without waiting for more.
std::string read_waiting(int read_fd);

// Reads the console until `awaited` is the very end of what came so far.
// Each chunk (at most 1024 bytes) that is valid UTF-8 goes to the logger's
// raw output. The time limit counts the silence since the last chunk: when it
// passes, the time-out notice is written into the stream and read back as the
// last chunk; then, with `want_chunks`, every chunk received is returned,
// otherwise QemuException "wait signal timeout: b'...'" is thrown. Nothing is
// returned when the text was seen. With a `watch`, an emulator that ends
// ends the wait within kEmulatorCheck: what it printed is read and logged,
// and QemuException says so (emulator_stopped_message, "before the guest was
// up").
std::optional<std::vector<std::string>> wait_signal(int read_fd, int write_fd,
                                                    std::string_view awaited,
                                                    std::chrono::milliseconds timeout,
                                                    bool want_chunks, Logger* logger,
                                                    EmulatorWatch* watch = nullptr);

// Reads and discards the console on a thread of its own until stopped or
// until the stream ends, so a guest that keeps printing after the boot never
// blocks on a full pipe. The last few KiB read are kept after `earlier`
// (what was read before): they tell why an emulator ended.
class ConsoleDrain {
  public:
    explicit ConsoleDrain(int read_fd, std::string earlier = {});
    ~ConsoleDrain();
    ConsoleDrain(const ConsoleDrain&) = delete;
    ConsoleDrain& operator=(const ConsoleDrain&) = delete;

    // The end of what was read so far, once the drain has read what the
    // stream holds (at most a short moment).
    std::string tail();

  private:
    int read_fd_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;
    std::mutex mutex_;
    std::string tail_;
    std::thread thread_;
};

}  // namespace hotspot
