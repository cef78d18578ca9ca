#include "console/image.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>

#include "console/exit_status.hpp"
#include "console/interrupt_watch.hpp"
#include "console/tool_options.hpp"
#include "pipeline/master_image.hpp"
#include "pipeline/preflight.hpp"
#include "util/cli_logger.hpp"

namespace hotspot {
namespace {

// Says everything the creation would miss, before it downloads anything;
// true when it must not start. Sizes it refuses are its own first message,
// so they are left to it.
bool lacks_what_creation_needs(const std::string& root, const std::string& size,
                               const MasterSource& source, Logger& logger) {
    try {
        master_sizes(root, size);
    } catch (const std::invalid_argument&) {
        return false;
    }
    BuildNeeds needs = master_image_needs();
    if (source.file) {
        needs.downloader.clear();  // nothing to download
    }
    const auto missing = missing_for_build(needs);
    if (missing.empty()) {
        return false;
    }
    logger.err("The master image cannot be made: this machine lacks what it needs.\n" +
               missing_text(missing));
    return true;
}

}  // namespace

int image_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("Quarn Hotspot master image creator", program + " image");
    // Sizes stay text here: a value that is no whole number gets the tool's
    // own size error rather than a parser message.
    std::string root = "7";
    std::string size = "8";
    std::string build = std::filesystem::current_path().string();
    std::string ram = "2G";
    std::optional<std::string> out;
    app.add_option("--root", root, "root partition size (GB)")->capture_default_str();
    app.add_option("--size", size, "Image (SD card) size (GB)")->capture_default_str();
    app.add_option("--build", build, "Folder to create files in")->capture_default_str();
    app.add_option("--ram", ram, "RAM to be used by QEMU")->capture_default_str();
    app.add_option("--out", out, "Master image filename (inside --build)")
        ->default_str(default_master_name());
    MasterSource source;
    auto* from =
        app.add_option("--from", source.file,
                       "Operating-system image file to start from (.img.xz, .zip or .img) instead "
                       "of downloading it");
    app.add_option("--os", source.os_name,
                   "Which image of Raspberry Pi's list to download: its name (\"Raspberry Pi OS "
                   "(Legacy) Lite\"), file name or address (default: the newest 32-bit Lite)")
        ->excludes(from);
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "also show every outside program called and its output, the guest's console and "
                 "the trace of an error");
    if (const auto status = parse_tool_args(app, args)) {
        return exit_code(*status);
    }
    CLILogger logger;
    logger.set_verbose(verbose);
    if (lacks_what_creation_needs(root, size, source, logger)) {
        return exit_code(ExitStatus::failed);
    }
    CancelEvent cancel_event;
    // The emulator is a child that a signal sent to this process alone does
    // not reach: stop it, undo what is pending, then end.
    InterruptWatch interrupt_watch([&](const std::string& signal) {
        logger.err(fmt::format("Master creation interrupted ({}): stopping it", signal));
        end_interrupted_work(cancel_event);
    });
    return create_master_image(&logger, size, root, std::filesystem::absolute(build), ram, out, {},
                               &cancel_event, source);
}

}  // namespace hotspot
