#include "console/wipe.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "console/exit_status.hpp"
#include "console/tool_options.hpp"
#include "host/card_model.hpp"
#include "host/device_size.hpp"
#include "host/mount_way.hpp"
#include "host/writer/etcher.hpp"
#include "util/cli_logger.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// "/dev/sdb (SanDisk Ultra, 15.9 GB)": what the user recognises the card by.
// Sizes in decimal units, as cards are sold.
std::string card_words(const std::string& device) {
    std::string size;
    try {
        size = card_size_text(get_device_size(device));
    } catch (const std::exception&) {
        size = "size unknown";
    }
    const std::string model = card_model(device);
    return fmt::format("{} ({}, {})", device, model.empty() ? "model unknown" : model, size);
}

// Asks on the terminal; without one, refuses unless --yes was given.
bool confirmed(const std::string& device, CLILogger& logger) {
    if (::isatty(STDIN_FILENO) != 1) {
        logger.err(
            fmt::format("Refusing to erase {} without a confirmation: there is no "
                        "terminal to ask on. Run it again with --yes to erase it.",
                        device));
        return false;
    }
    std::cout << fmt::format(
                     "Everything on {} will be erased: it gets one empty FAT partition that "
                     "fills the card. Erase it? [y/N] ",
                     card_words(device))
              << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes") {
        logger.err(fmt::format("Cancelled: nothing on {} was erased.", device));
        return false;
    }
    return true;
}

}  // namespace

int wipe_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("SD-card Wiping Tool", program + " wipe");
    std::string sdcard;
    app.add_option("--sdcard", sdcard, "Device path for the SD-card")->required();
    bool yes = false;
    app.add_flag("-y,--yes", yes,
                 "erase without asking first (needed when there is no terminal to ask on)");
    // The window runs this tool as the child of its wipe dialog, after its own
    // question (it passes --yes): with no terminal, the writer elevates
    // graphically.
    bool from_window = false;
    app.add_flag("--from-window", from_window)->group("");
    bool verbose = false;
    app.add_flag("--verbose", verbose, "also show every outside program called and its output");
    if (const auto status = parse_tool_args(app, args, ToolParse::help_when_empty())) {
        return exit_code(*status);
    }
    CLILogger logger;
    logger.set_verbose(verbose);
    std::error_code ec;
    if (!fs::exists(sdcard, ec)) {
        logger.err(
            fmt::format("Unable to wipe SD-card at `{}`: no such device (is the card in "
                        "its reader?)",
                        sdcard));
        return exit_code(ExitStatus::failed);
    }
    if (!yes && !confirmed(sdcard, logger)) {
        return exit_code(ExitStatus::failed);
    }
    try {
        return wipe_card(&logger, sdcard, mount_way_from_environment(), !from_window);
    } catch (const std::exception& e) {
        // The writer did not even start (missing, no elevation program, or a
        // card that stays mounted).
        logger.err(fmt::format("Unable to wipe SD-card at `{}`: {}", sdcard, e.what()));
        return exit_code(ExitStatus::failed);
    }
}

}  // namespace hotspot
