/*
 * Runs parse_tool_args on a table of argument lists and checks the status it returns, the text it
 * prints and the value it parses. An empty status means the tool goes on; any other is what it
 * ends with. Each row has its own ToolParse, which sets how empty or faulty input is answered.
 */
#include "console/tool_options.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <optional>

namespace hotspot {
namespace {

struct ParseCase {
    const char* label;
    std::vector<std::string> args;
    ToolParse how;
    std::optional<ExitStatus> status;  // nothing: the tool goes on
    const char* out_has;               // "" for none
    const char* err_has;               // "" for none; with an empty out_has, standard error only
};

TEST(ToolOptions, ParsesOrEndsWithTheToolsStatus) {
    ToolParse as_cli;
    as_cli.usage_status = ExitStatus::invalid_input;
    ToolParse replaced;
    // The handler's status replaces the one for a usage error; --help is no usage error, so that
    // row still expects ok with the same setting.
    replaced.on_usage_error = [] { return ExitStatus::too_small; };
    const std::vector<ParseCase> cases = {
        {"options", {"--name", "x"}, {}, std::nullopt, "", ""},
        {"nothing parsed", {}, {}, std::nullopt, "", ""},
        {"nothing, help wanted", {}, ToolParse::help_when_empty(), ExitStatus::ok, "--name", ""},
        {"help", {"--help"}, {}, ExitStatus::ok, "--name", ""},
        {"help with a replaced error", {"--help"}, replaced, ExitStatus::ok, "--name", ""},
        {"unknown option", {"--bogus"}, {}, ExitStatus::usage_error, "", "--bogus"},
        {"value missing", {"--name"}, as_cli, ExitStatus::invalid_input, "", "--name"},
        {"replaced error", {"--bogus"}, replaced, ExitStatus::too_small, "", ""},
    };
    for (const auto& c : cases) {
        // A new App and name for each row, so nothing parsed in one row shows in the next.
        CLI::App app("test tool", "prog test");
        std::string name;
        app.add_option("--name", name, "a name");
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const auto status = parse_tool_args(app, c.args, c.how);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << c.label;
        // find with an empty string gives 0, so a row that expects no text passes here and is held
        // to empty output below.
        EXPECT_NE(out.find(c.out_has), std::string::npos) << c.label << ": " << out;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << c.label << ": " << err;
        if (!*c.out_has) {
            EXPECT_EQ(out, "") << c.label;
        }
        if (!*c.err_has) {
            EXPECT_EQ(err, "") << c.label;  // a replaced error prints nothing of its own
        }
        if (!c.status) {
            EXPECT_EQ(name, c.args.empty() ? "" : "x") << c.label;
        }
    }
}

}  // namespace
}  // namespace hotspot
