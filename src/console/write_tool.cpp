#include "console/write_tool.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>

#include "console/exit_status.hpp"
#include "console/interrupt_watch.hpp"
#include "console/tool_options.hpp"
#include "host/device_unmount.hpp"
#include "host/mount_way.hpp"
#include "host/writer/etcher.hpp"
#include "process/elevation.hpp"
#include "process/process.hpp"
#include "util/cli_logger.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

struct WriteOptions {
    std::string image;
    std::vector<std::string> devices;
    bool yes = false;
    bool verbose = false;
};

// The flasher's command for every card at once, elevated as a console
// caller's is unless we are root already (a machine may have no sudo).
Command flasher_command(const WriteOptions& options, Logger* logger) {
    Command command{etcher_program().string(), "-c", "-u"};
    if (options.yes) {
        command.emplace_back("-y");
    }
    for (const auto& device : options.devices) {
        command.insert(command.end(), {"-d", device});
    }
    command.push_back(options.image);
    if (!is_admin() && (platform() == Platform::on_linux || platform() == Platform::on_darwin)) {
        command = get_admin_command(command, false, logger, std::nullopt);
    }
    return command;
}

// Leaves out the cards whose volumes stay mounted, saying why: they fail,
// the others are written all the same.
std::vector<std::string> unmounted_cards(const std::vector<std::string>& devices,
                                         CLILogger& logger) {
    std::vector<std::string> ready;
    for (const auto& device : devices) {
        try {
            unmount_device(device, &logger, mount_way_from_environment());
            ready.push_back(device);
        } catch (const DeviceBusyError& e) {
            logger.err(e.what());
        }
    }
    return ready;
}

}  // namespace

int write_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("Writes an image onto one or more SD cards at once and validates each",
                 program + " write");
    WriteOptions options;
    app.add_option("image", options.image, "the image to write (a finished hotspot image)")
        ->required();
    app.add_option("devices", options.devices, "the SD cards to write it onto (/dev/sdb …)")
        ->required();
    app.add_flag("-y,--yes", options.yes,
                 "write without asking first (needed when there is no terminal to ask on)");
    app.add_flag("--verbose", options.verbose,
                 "also show every outside program called and its output");
    if (const auto status = parse_tool_args(app, args)) {
        return exit_code(*status);
    }
    const std::size_t given = options.devices.size();
    Command command;
    {
        // Its lines may be held back a moment: it ends, and writes them,
        // before the flasher writes to the same terminal or pipe.
        CLILogger logger;
        logger.set_verbose(options.verbose);
        std::error_code ec;
        if (!fs::exists(options.image, ec)) {
            logger.err(
                fmt::format("{}: no such file. Give the path of a finished image (the "
                            "build's .img file)",
                            options.image));
            return exit_code(ExitStatus::failed);
        }
        if (!fs::is_regular_file(options.image, ec)) {
            logger.err(
                fmt::format("{} is not an image file but a folder or a device. Give the "
                            "path of a finished image (the build's .img file)",
                            options.image));
            return exit_code(ExitStatus::failed);
        }
        options.devices = unmounted_cards(options.devices, logger);
        if (options.devices.empty()) {
            return exit_code(ExitStatus::failed);
        }
        command = flasher_command(options, &logger);
        logger.detail("Call: " + list_form(command));
    }
    // The flasher talks to the terminal itself: its question, its progress
    // and its line per card. An interrupt reaches it with ours (same
    // process group); a termination request is passed on.
    SubprocessOptions run;
    run.stdout_mode = Output::inherit;
    run.stderr_mode = Output::inherit;
    std::atomic<int> flasher_pid{-1};
    std::atomic<bool> interrupted{false};
    InterruptWatch watch([&](const std::string&) {
        interrupted.store(true);
        if (const int pid = flasher_pid.load(); pid > 0) {
            ::kill(pid, SIGTERM);
        }
    });
    int status = 0;
    try {
        Subprocess flasher(command, run);
        flasher_pid.store(flasher.pid());
        if (interrupted.load()) {
            flasher.terminate();  // asked for before it could be passed on
        }
        status = flasher.wait();
        flasher_pid.store(-1);
    } catch (const std::exception& e) {
        std::cerr << "The flasher could not run: " << e.what() << std::endl;
        return exit_code(ExitStatus::failed);
    }
    if (interrupted.load()) {
        return exit_code(ExitStatus::interrupted);
    }
    return exit_code(status == 0 && options.devices.size() == given ? ExitStatus::ok
                                                                    : ExitStatus::failed);
}

}  // namespace hotspot
