#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/mount_way.hpp"
#include "process/subprocess.hpp"
#include "util/cancel.hpp"
#include "util/logger.hpp"
#include "util/platform.hpp"

namespace hotspot {

// The Etcher tool in the data folder: "etcher-cli/etcher" on Windows,
// "etcher-cli/balena-etcher" elsewhere.
std::filesystem::path etcher_program();
// Replaces that program (tests: the Windows name has no program on Linux);
// nullopt restores it. Returns the program it replaces.
std::optional<std::filesystem::path> set_etcher_program(
    std::optional<std::filesystem::path> program);

struct EtcherCommand {
    Command command;
    // The tool's output goes to `log_file` instead of a pipe (the window on
    // macOS, where the elevated output cannot be read).
    bool log_to_file = false;
    std::optional<std::filesystem::path> log_file;
};

// The tool's command line for writing `image` onto `device`, elevated as the
// host needs: "sudo" for console callers, "pkexec" for the window on Linux,
// an osascript prompt for the window on macOS (with a new, kept log file),
// unchanged on Windows and for a caller who is root already.
EtcherCommand get_etcher_command(const std::string& image, const std::string& device,
                                 Logger* logger, bool from_cli);

// The lines of an Etcher log file worth showing: of the complete lines (all
// but the last when there are two or more), the last progress line, else the
// line before a cursor-up one, else the last five; cursor-up sequences removed
// and blanks trimmed. Throws std::out_of_range when there is nothing to show.
std::vector<std::string> log_lines_to_show(const std::vector<std::string>& lines);

// Relays the tool's output into the log: from the log file in log file mode;
// from the tool's output pipe, to its end, otherwise or when `eof` is set.
void show_log(Logger* logger, bool log_to_file,
              const std::optional<std::filesystem::path>& log_file, Subprocess& process,
              bool eof = false);

// An integer that outlives a forked child: the child stores a result in it,
// the parent reads it after the child ended.
class ResultCell {
  public:
    explicit ResultCell(int value = -1);
    ~ResultCell();
    ResultCell(const ResultCell&) = delete;
    ResultCell& operator=(const ResultCell&) = delete;

    int get() const;
    void set(int value);

  private:
    std::atomic<int>* value_;
};

// Writes `image` onto `device` with the tool, synchronously, logging to
// `logger` (not null); stores the tool's exit status in `retcode`. True when
// it is 0. The card's volumes are unmounted first (on Linux as `way` says);
// one that stays mounted raises DeviceBusyError before the tool starts
// (`retcode` untouched). A tool that cannot be started raises
// std::system_error.
bool flash_image_with_etcher(const std::string& image, const std::string& device,
                             ResultCell& retcode, Logger* logger, LinuxMountWay way,
                             bool from_cli = false);

// Gives `device` a new partition table with one partition from 1 MiB to the
// card's end holding a new, empty FAT file system (made here for the card's
// size by mkfs.fat), written with the tool. 0 once wiped; otherwise 1 with
// the reason logged (no such device, a card under 2 MiB, mkfs.fat or the
// tool failing). Raises as flash_image_with_etcher does (a card that stays
// mounted), whose elevation `from_cli` chooses; as root nothing is elevated.
int wipe_card(Logger* logger, const std::string& device, LinuxMountWay way, bool from_cli = true);

// Whether the card holds exactly one partition. Never raises: any error is
// logged and answers false.
bool sd_has_single_partition(const std::string& device, Logger* logger);

// The text that the partition lines of the host's listing of `device` hold:
// "─sdb" (lsblk), "disk2s" (diskutil list), "Disk #2, Partition #" (wmic
// partition). Throws std::invalid_argument for a path the host does not use.
std::string partition_line_prefix(Platform host, const std::string& device);

// The waits of the writer thread. Tests shorten them; the program keeps these.
struct WriterTimings {
    std::chrono::milliseconds tick{2000};       // between two looks at the tool
    int ticks_per_relay = 30;                   // log file mode: relay every minute
    std::chrono::milliseconds stop_wait{2000};  // after each attempt to end the tool
};

// Writes and validates the final image onto the card on a thread of its own,
// relaying the tool's progress into `logger` (a null one raises
// std::invalid_argument). `stop` (from the cancelling thread) ends the tool
// within a few seconds; a stopped write is no error. The card's volumes are
// unmounted before the tool starts (on Linux as `way` says). After the end,
// exp() holds the failure, if any: CheckCallException "Process returned {}"
// when the tool failed by itself, DeviceBusyError (logged as an error too) for
// a card that stayed mounted, or whatever else kept the tool from running.
class EtcherWriterThread final : public StoppableThread {
  public:
    EtcherWriterThread(std::string image, std::string device, Logger* logger, LinuxMountWay way,
                       WriterTimings timings = {});
    // Stops and waits for a thread still running.
    ~EtcherWriterThread() override;
    EtcherWriterThread(const EtcherWriterThread&) = delete;
    EtcherWriterThread& operator=(const EtcherWriterThread&) = delete;

    void start();
    void join();
    bool join_for(std::chrono::milliseconds limit) override;
    bool is_alive() const;
    void stop() override;
    std::exception_ptr exp() const;

  private:
    void run();
    // The failure to report, if any.
    std::exception_ptr write(Logger& log);
    void end_tool(Logger& log, Subprocess& tool);
    // Joins the ended thread; called with mutex_ held.
    void reap();

    std::string image_;
    std::string device_;
    Logger* logger_;
    LinuxMountWay way_;
    WriterTimings timings_;
    std::atomic<bool> stop_requested_{false};
    std::exception_ptr exp_;

    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool started_ = false;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace hotspot
