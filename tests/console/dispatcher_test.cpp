/*
 * Runs the built executable as a child process and checks its exit status and both output streams,
 * so argument routing is tested from outside. A table of command lines covers the routing;
 * separate tests cover the start without arguments, the exact version line, the help text and a
 * rejected settings file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_program.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

using testing::run_program;

struct DispatchCase {
    std::vector<std::string> args;
    int status;
    // An empty text means the stream is left unchecked, not that it must be empty.
    std::string out_has;  // a text standard output must hold ("" for none)
    std::string err_has;  // a text standard error must hold ("" for none)
};

TEST(Dispatcher, RoutesOnTheFirstArgumentOnly) {
    const std::vector<DispatchCase> cases = {
        {{"--version"}, 0, "Quarn Hotspot: 2.4.11\n", ""},
        // Not a tool name: the fallback parser sees --version and cli.
        {{"--version", "cli"}, 0, "Quarn Hotspot: 2.4.11\n", ""},
        {{"--help"}, 0, "Quarn Hotspot creation tool", ""},
        {{"CLI"}, 2, "", "CLI"},  // tool names are case-sensitive
        {{"--bogus"}, 2, "", "--bogus"},
        {{""}, 2, "", ""},
        {{"image", "--root", "6"},
         1,
         "Erroneous size option: root partition must be at least 7 GB",
         ""},
        {{"cache"}, 0, "Cache Folder management tool", ""},
        {{"cache", "show"}, 2, "", "--build is required"},
        {{"wipe"}, 0, "--sdcard", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {HOTSPOT_EXECUTABLE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_program(args);
        const std::string label = c.args.empty() ? "(none)" : c.args.front();
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the label tells
        // which row failed.
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        if (!c.out_has.empty()) {
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << ": " << r.out;
        }
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << ": " << r.err;
        }
    }
}

TEST(Dispatcher, NoArgumentOpensTheWindowAndSaysWhenThereIsNoDisplay) {
    // Both variables are blanked so that a desktop session on the test machine cannot supply a
    // display.
    const auto r = run_program({HOTSPOT_EXECUTABLE}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot open the display"), std::string::npos) << r.err;
}

TEST(Dispatcher, VersionIsExactlyOneLine) {
    const auto r = run_program({HOTSPOT_EXECUTABLE, "--version"});
    // Equality catches extra output that the substring search in the table would let through.
    EXPECT_EQ(r.out, "Quarn Hotspot: 2.4.11\n");
    EXPECT_EQ(r.err, "");
}

TEST(Dispatcher, HelpListsEveryTool) {
    const auto r = run_program({HOTSPOT_EXECUTABLE, "--help"});
    for (const char* text :
         {"display version and exit", "run it on the console", "prepare a master image",
          "manage cache folder to reclaim disk space", "wipe an SD-card clean"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

TEST(Dispatcher, BadSettingsFileStopsAtStartUp) {
    const auto file = std::filesystem::temp_directory_path() / "quarn-hotspot-bad-settings.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(file) << R"({"catalog_url": "http://127.0.0.1/x.yml", "colour": "blue"})";
    const auto r =
        run_program({HOTSPOT_EXECUTABLE, "--version"}, {{"QUARN_HOTSPOT_SETTINGS", file.string()}});
    std::filesystem::remove(file);
    // The same --version call exits with 0 under good settings, so status 1 and empty output show
    // that the settings are checked before the version is printed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown key \"colour\""), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace hotspot
