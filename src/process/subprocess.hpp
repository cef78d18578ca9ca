#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace hotspot {

// Program first, then its arguments; each element reaches the child as one
// argument, with no shell in between.
using Command = std::vector<std::string>;

// How commands are written into the log: a list literal such as
// ['/sbin/losetup', '--find'], each argument single-quoted (double-quoted when
// it holds a single quote and no double quote), backslashes doubled.
std::string list_form(const Command& cmd);

// Options that every watched child gets on Windows: a hidden console and a
// process group of its own, so a write can be cancelled with a console event.
// Other hosts have none.
struct StartupInfo {
    bool hide_window = false;
    bool new_process_group = false;
    bool operator==(const StartupInfo&) const = default;
};

// The start-up options for the current platform name.
StartupInfo startup_info_args();

// Where a child's standard output or error goes. `merge` is for standard
// error only: it joins standard output, wherever that goes.
enum class Output { capture, merge, inherit, discard };

class Subprocess;

struct SubprocessOptions {
    Output stdout_mode = Output::capture;
    Output stderr_mode = Output::inherit;
    // Otherwise the child shares our standard input (sudo may prompt on it).
    bool stdin_pipe = false;
    // The child reads the captured standard output of another child instead:
    // the two form a pipeline, and that child's output is no longer ours to
    // read. Excludes stdin_pipe.
    Subprocess* stdin_from = nullptr;
    // A descriptor of ours that becomes the child's standard output instead
    // of stdout_mode; it stays open and ours (a console stream we also write
    // into ourselves).
    int stdout_fd = -1;
    // Set in the child's environment on top of ours; the program itself is
    // still looked up in our PATH.
    std::vector<std::pair<std::string, std::string>> environment;
    StartupInfo startup;
};

// One child process. Every descriptor but the child's 0, 1 and 2 is closed on
// exec. Captured output is read as lines ("\n", "\r\n" or "\r" ends one) and
// handed out as valid UTF-8. A child is always reaped: by wait(), or by the
// destructor, which kills it first if it still runs, or in the background
// after detach().
class Subprocess {
  public:
    enum class Stream { out, err };

    // Starts the program; throws std::system_error naming it when it cannot
    // be started (missing program, no rights).
    explicit Subprocess(const Command& cmd, const SubprocessOptions& options = {});
    ~Subprocess();
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    int pid() const { return pid_; }

    // Throws std::system_error when the child no longer reads its input.
    void write_stdin(std::string_view data);
    void close_stdin();

    // The next line of captured standard output. Empty at the end of the
    // output or, with a time limit, when no line ended in time; output_ended()
    // tells the two apart and partial_line() shows what came so far (a prompt).
    std::optional<std::string> read_line(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    bool output_ended() const { return out_.fd < 0 && out_.lines.empty(); }
    std::string partial_line() const { return to_valid_utf8(out_.splitter.partial()); }

    // Reads every captured stream to its end, handing each line over as it
    // arrives. Reading both at once keeps a chatty standard error from
    // blocking the child while we wait on its standard output.
    void read_lines(const std::function<void(Stream, const std::string&)>& on_line);

    // Exit status, or minus the signal number that ended the child.
    int wait();
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    std::optional<int> poll();

    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    // Lets the child run on by itself; it is reaped in the background.
    void detach();

  private:
    struct Pipe {
        int fd = -1;
        LineSplitter splitter;
        std::deque<std::string> lines;  // complete, not yet handed out
    };

    // Reads what is there once `pipe` is readable; closes it at its end.
    void read_chunk(Pipe& pipe);
    void signal(int sig);
    void release();

    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int stdin_fd_ = -1;
    Pipe out_;
    Pipe err_;
};

}  // namespace hotspot
