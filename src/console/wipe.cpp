#include "console/wipe.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "host/mount_way.hpp"
#include "host/writer/etcher.hpp"
#include "util/cli_logger.hpp"

namespace hotspot {

int wipe_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("SD-card Wiping Tool", program + " wipe");
    std::string sdcard;
    app.add_option("--sdcard", sdcard, "Device path for the SD-card")->required();
    // The window runs this tool as the child of its wipe dialog: with no
    // terminal to prompt on, the writer elevates graphically.
    bool from_window = false;
    app.add_flag("--from-window", from_window)->group("");
    if (args.empty()) {
        std::cout << app.help();
        return 0;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 wants them reversed
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    CLILogger logger;
    try {
        return wipe_card(&logger, sdcard, mount_way_from_environment(), !from_window);
    } catch (const std::exception& e) {
        // The tool did not even start (missing, no elevation program, or a
        // card that stays mounted).
        logger.err(e.what());
        return 1;
    }
}

}  // namespace hotspot
