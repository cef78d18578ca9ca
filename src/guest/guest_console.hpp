#pragma once

// The emulator's serial console as the running guest sees it: a pipe whose
// write end is the emulator's standard output and error, read chunk by chunk
// while the guest boots, then drained so the guest never blocks on it.

#include <chrono>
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

// Both ends of the console pipe. The write end stays ours as well as the
// emulator's: an emulator that dies mid-wait then shows no end of file, and
// the wait ends at its time limit like any other silence.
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

// Reads the console until `awaited` is the very end of what came so far.
// Each chunk (at most 1024 bytes) that is valid UTF-8 goes to the logger's
// raw output. The time limit counts the silence since the last chunk: when it
// passes, the time-out notice is written into the stream and read back as the
// last chunk; then, with `want_chunks`, every chunk received is returned,
// otherwise QemuException "wait signal timeout: b'...'" is thrown. Nothing is
// returned when the text was seen.
std::optional<std::vector<std::string>> wait_signal(int read_fd, int write_fd,
                                                    std::string_view awaited,
                                                    std::chrono::milliseconds timeout,
                                                    bool want_chunks, Logger* logger);

// Reads and discards the console on a thread of its own until stopped or
// until the stream ends, so a guest that keeps printing after the boot never
// blocks on a full pipe.
class ConsoleDrain {
  public:
    explicit ConsoleDrain(int read_fd);
    ~ConsoleDrain();
    ConsoleDrain(const ConsoleDrain&) = delete;
    ConsoleDrain& operator=(const ConsoleDrain&) = delete;

  private:
    int stop_read_ = -1;
    int stop_write_ = -1;
    std::thread thread_;
};

}  // namespace hotspot
