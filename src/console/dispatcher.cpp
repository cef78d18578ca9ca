#include "console/dispatcher.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "console/cache.hpp"
#include "console/cli.hpp"
#include "console/exit_status.hpp"
#include "console/image.hpp"
#include "console/mirror.hpp"
#include "console/receipt_tool.hpp"
#include "console/tool_options.hpp"
#include "console/wipe.hpp"
#include "console/write_tool.hpp"
#include "fmt/format.h"
#include "util/settings.hpp"
#include "util/version.hpp"

namespace hotspot {
namespace {

using ToolMain = int (*)(const std::string& program, const std::vector<std::string>& args);

struct Tool {
    const char* name;
    const char* help;
    ToolMain main;  // nullptr while the tool is not part of this version
};

// The tools in the order the help lists them.
const Tool kTools[] = {
    {"cli", "run it on the console", cli_main},
    {"image", "prepare a master image", image_main},
    {"cache", "manage cache folder to reclaim disk space", cache_main},
    {"wipe", "wipe an SD-card clean", wipe_main},
    {"mirror", "make, serve or export a content mirror for builds without the internet",
     mirror_main},
    {"receipt", "check a built image or SD-card against its build receipt", receipt_main},
    {"write", "write an image onto one or more SD-cards at once and validate each", write_main},
};

int tool_not_available(const std::string& name) {
    std::cerr << fmt::format("The \"{}\" tool is not available yet in this version ({}).\n", name,
                             get_version_str());
    return exit_code(ExitStatus::failed);
}

// The parser for anything that is not a tool name. Its sub-commands only
// document the tools: they are reached through dispatch(), never through it.
int fallback_parser(const std::vector<std::string>& args) {
    CLI::App app("Quarn Hotspot creation tool", args.empty() ? "quarn-hotspot" : args.front());
    bool version = false;
    app.add_flag("--version", version, "display version and exit");
    for (const auto& tool : kTools) {
        app.add_subcommand(tool.name, tool.help);
    }
    // Help ends with 0; any usage error with 2, as shells expect.
    if (const auto status =
            parse_tool_args(app, std::vector<std::string>(args.begin() + 1, args.end()))) {
        return exit_code(*status);
    }
    if (version) {
        std::cout << "Quarn Hotspot: " << get_version_str() << std::endl;
    }
    return exit_code(ExitStatus::ok);
}

}  // namespace

int dispatch(const std::vector<std::string>& args, WindowMain window) {
    try {
        load_settings();
    } catch (const SettingsError& e) {
        std::cerr << e.what() << std::endl;
        return exit_code(ExitStatus::failed);
    }
    if (args.size() <= 1) {
        return window(args.empty() ? "quarn-hotspot" : args.front());
    }
    const std::string& first = args[1];
    for (const auto& tool : kTools) {
        if (first == tool.name) {
            if (tool.main == nullptr) {
                return tool_not_available(tool.name);
            }
            try {
                return tool.main(args.front(),
                                 std::vector<std::string>(args.begin() + 2, args.end()));
            } catch (const std::exception& e) {
                // Whatever a tool did not handle still ends with a message.
                std::cerr << e.what() << std::endl;
                return exit_code(ExitStatus::failed);
            }
        }
    }
    return fallback_parser(args);
}

}  // namespace hotspot
