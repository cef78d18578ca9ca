#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace hotspot {

// How a tool reads its command line: the steps every tool shares.
struct ToolParse {
    // No argument at all shows the help, as if --help was given.
    bool empty_shows_help = false;
    // The status a command line the parser refuses ends with.
    int usage_status = 2;
    // When set, a refused command line ends with what this returns instead,
    // without the parser's message.
    std::function<int()> on_usage_error;

    // A tool that does nothing without arguments: it shows its help.
    static ToolParse help_when_empty() {
        ToolParse how;
        how.empty_shows_help = true;
        return how;
    }
};

// Parses `args`, the words after the tool's name, into `app`. Nothing when
// the tool goes on; else the status it ends with: 0 once help is shown, the
// usage status once the parser's message is.
std::optional<int> parse_tool_args(CLI::App& app, const std::vector<std::string>& args,
                                   const ToolParse& how = {});

}  // namespace hotspot
