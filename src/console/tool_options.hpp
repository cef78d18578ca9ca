#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/exit_status.hpp"

namespace CLI {  // NOLINT(readability-identifier-naming): CLI11's own name
class App;
}  // namespace CLI

namespace hotspot {

// How a tool reads its command line: the steps every tool shares.
struct ToolParse {
    // No argument at all shows the help, as if --help was given.
    bool empty_shows_help = false;
    // The status a command line the parser refuses ends with.
    ExitStatus usage_status = ExitStatus::usage_error;
    // When set, a refused command line ends with what this returns instead,
    // without the parser's message.
    std::function<ExitStatus()> on_usage_error;

    // A tool that does nothing without arguments: it shows its help.
    static ToolParse help_when_empty() {
        ToolParse how;
        how.empty_shows_help = true;
        return how;
    }
};

// Parses `args`, the words after the tool's name, into `app`. Nothing when
// the tool goes on; else the status it ends with: ok once help is shown, the
// usage status once the parser's message is.
std::optional<ExitStatus> parse_tool_args(CLI::App& app, const std::vector<std::string>& args,
                                          const ToolParse& how = {});

}  // namespace hotspot
