#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/device_unmount.hpp"
#include "host/mount_output.hpp"
#include "host/writer/etcher.hpp"
#include "host/writer/etcher_detail.hpp"
#include "host/writer/etcher_native.hpp"
#include "process/process.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace {

using Clock = std::chrono::steady_clock;

// Relays what the tool prints for up to `limit`, ending early when it ended
// or a stop was asked for. Reading as the tool writes keeps its output pipe
// from filling up, and a stop is seen at once instead of once the tool ends.
// The last lines the tool printed: enough to tell why an elevation failed.
void keep_recent(std::vector<std::string>& recent, const std::string& line) {
    constexpr std::size_t kKept = 20;
    if (recent.size() == kKept) {
        recent.erase(recent.begin());
    }
    recent.push_back(line);
}

void relay_for(Logger& log, Subprocess& tool, std::chrono::milliseconds limit,
               const std::atomic<bool>& stop_requested, std::vector<std::string>& recent) {
    const auto deadline = Clock::now() + limit;
    while (!stop_requested.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return;
        }
        if (auto line = tool.read_line(left)) {
            keep_recent(recent, *line);
            // Bytes that were not UTF-8 (U+FFFD once read) stay out of the log.
            log.raw_std(erase_all(std::move(*line), replacement_character) + "\n");
        } else if (tool.output_ended()) {
            tool.wait_for(left);
            return;
        } else {
            return;
        }
    }
}

}  // namespace

EtcherWriterThread::EtcherWriterThread(std::string image, std::string device, Logger* logger,
                                       LinuxMountWay way, WriterTimings timings)
    : image_(std::move(image)),
      device_(std::move(device)),
      logger_(logger),
      way_(way),
      timings_(timings) {
    if (logger_ == nullptr) {
        throw std::invalid_argument("The card writer needs a logger");
    }
}

EtcherWriterThread::~EtcherWriterThread() {
    stop();
    join();
}

void EtcherWriterThread::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        throw std::logic_error("A writer thread can only be started once");
    }
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

// The pipeline and a cancelling thread may both wait: the end is awaited on
// the condition, and the one std::thread join happens under the lock (run()
// no longer takes it once it has ended).
void EtcherWriterThread::join() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return ended_ || !started_; });
    reap();
}

bool EtcherWriterThread::join_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!ended_cv_.wait_for(lock, limit, [this] { return ended_ || !started_; })) {
        return false;
    }
    reap();
    return true;
}

void EtcherWriterThread::reap() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool EtcherWriterThread::is_alive() const {
    std::lock_guard lock(mutex_);
    return started_ && !ended_;
}

void EtcherWriterThread::stop() {
    stop_requested_.store(true);
}

std::exception_ptr EtcherWriterThread::exp() const {
    std::lock_guard lock(mutex_);
    return exp_;
}

void EtcherWriterThread::run() {
    std::exception_ptr error;
    try {
        error = write(*logger_);
    } catch (...) {
        // A tool that cannot even start is a failed write, never a silent success.
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        exp_ = error;
        ended_ = true;
    }
    ended_cv_.notify_all();
}

std::exception_ptr EtcherWriterThread::write(Logger& log) {
    log.step("Copy image to sd card using etcher-cli");
    try {
        unmount_device(device_, &log, way_);
    } catch (const DeviceBusyError& e) {
        // The pipeline only says that the write failed: the reason goes here.
        log.err(e.what());
        return std::current_exception();
    }
    const bool from_cli = is_console_caller(logger_);
    const EtcherCommand etcher = get_etcher_command(image_, device_, &log, from_cli);
    etcher_detail::LogFileRemover log_file_remover(etcher.log_file);

    SubprocessOptions options;
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::merge;
    options.startup = startup_info_args();
    Subprocess tool = start_logged(etcher.command, options, &log,
                                   "Starting Etcher: " + list_form(etcher.command));

    std::vector<std::string> recent;
    for (int ticks = 1; !tool.poll(); ++ticks) {
        if (stop_requested_.load()) {
            log.std(". cancelling...");
            break;
        }
        if (etcher.log_to_file) {
            tool.wait_for(timings_.tick);
            if (ticks % timings_.ticks_per_relay == 0) {
                show_log(&log, true, etcher.log_file, tool);
            }
        } else {
            relay_for(log, tool, timings_.tick, stop_requested_, recent);
        }
    }

    std::exception_ptr error;
    log.std(". has process exited?");
    // A stopped tool has not been asked to end yet: waiting for it first only
    // lets it write on, up to a complete partition table on the card.
    const auto wait = stop_requested_.load() ? std::chrono::milliseconds(0) : timings_.stop_wait;
    if (const auto status = tool.wait_for(wait)) {
        log.std(". process exited");
        if (!etcher.log_to_file) {
            // Its last lines (a refusal of sudo among them) may still wait in
            // the pipe: they decide the explanation below.
            while (auto line = tool.read_line()) {
                keep_recent(recent, *line);
                log.raw_std(erase_all(std::move(*line), replacement_character) + "\n");
            }
        }
        if (*status != 0) {
            error = std::make_exception_ptr(
                CheckCallException(fmt::format("Process returned {}", *status)));
            // A bare status would hide that the user never let the tool run.
            if (const auto why = describe_refused_elevation(*status, recent)) {
                log.err(fmt::format("The SD-card was not written: {}", *why));
            }
        }
    } else {
        end_tool(log, tool);  // a stopped write is no error
    }
    show_log(&log, etcher.log_to_file, etcher.log_file, tool, true);
    log_file_remover.remove(log);
    log.std(". process done");
    log.progress(1);
    return error;
}

void EtcherWriterThread::end_tool(Logger& log, Subprocess& tool) {
    if (platform() == Platform::on_win32) {
        log.std(". sending ctrl^C");
        native::send_console_interrupt(tool.pid());
        if (tool.wait_for(timings_.stop_wait)) {
            return;
        }
    }
    log.std(". sending SIGTERM");
    tool.terminate();
    if (tool.wait_for(timings_.stop_wait)) {
        return;
    }
    log.std(". sending SIGKILL");
    tool.kill();
    tool.wait_for(timings_.stop_wait);
}

}  // namespace hotspot
