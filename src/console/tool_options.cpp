#include "console/tool_options.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace hotspot {

std::optional<ExitStatus> parse_tool_args(CLI::App& app, const std::vector<std::string>& args,
                                          const ToolParse& how) {
    if (args.empty() && how.empty_shows_help) {
        std::cout << app.help();
        return ExitStatus::ok;
    }
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 wants them reversed
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0 && how.on_usage_error) {
            return how.on_usage_error();
        }
        // Help asked for ends well; any usage error with the tool's status.
        return app.exit(e) == 0 ? ExitStatus::ok : how.usage_status;
    }
    return std::nullopt;
}

}  // namespace hotspot
