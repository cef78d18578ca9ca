/*
 * Checks the text helpers against tables of input and expected result: trimming, erasing a part
 * and quoting for a shell. The quoting is also tried on /bin/sh, because a table alone would only
 * show that the output looks as expected.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "support/run_program.hpp"

namespace hotspot {
namespace {

TEST(Trim, TakesTheGivenCharactersOffTheEnds) {
    // text, characters, trim, trim_right
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"", std::string(ascii_whitespace), "", ""},
        {" \t\r\n\v\f", std::string(ascii_whitespace), "", ""},
        {"\t a b \r\n", std::string(ascii_whitespace), "a b", "\t a b"},
        {"\va\f", std::string(ascii_whitespace), "a", "\va"},
        {"plain", std::string(ascii_whitespace), "plain", "plain"},
        {"--my-hotspot--", "-", "my-hotspot", "--my-hotspot"},
        {"---", "-", "", ""},
        // Only the characters asked for: a no-break space is not ASCII whitespace.
        {"\xC2\xA0x ", std::string(ascii_whitespace), "\xC2\xA0x", "\xC2\xA0x"},
    };
    for (const auto& [text, characters, both, right] : cases) {
        // Both functions get the same row, so a left end that trim_right wrongly touches shows up
        // too.
        EXPECT_EQ(trim(text, characters), both) << '"' << text << '"';
        EXPECT_EQ(trim_right(text, characters), right) << '"' << text << '"';
    }
}

TEST(EraseAll, LeavesNoOccurrenceBehind) {
    // An empty part must leave the text alone. Erasing repeats until nothing matches: "zzipip"
    // loses its inner "zip", the rest reads "zip", and that goes as well.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"", "x", ""},
        {"abc", "", "abc"},
        {"image.zip", ".zip", "image"},
        {"a.zip.zip", ".zip", "a"},
        {"\x1b[1Aone\x1b[1Atwo", "\x1b[1A", "onetwo"},
        // Erasing the inner one brings an outer one together.
        {"zzipip", "zip", ""},
        {"\x1b[\x1b[1A1A!", "\x1b[1A", "!"},
        {"aaa", "aa", "a"},
        {"no match", "zip", "no match"},
    };
    for (const auto& [text, part, expected] : cases) {
        EXPECT_EQ(erase_all(text, part), expected) << '"' << text << "\" - \"" << part << '"';
    }
}

// Read back by a real shell, so that a quoting that changes the argument fails.
TEST(ShellQuote, TheShellReadsEachArgumentBackUnchanged) {
    // Plain words stay bare, but an empty argument needs '' or the shell would drop it. A single
    // quote cannot stand inside single quotes, so the quoting closes, adds "'" and opens again.
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"/var/lib/ansible/local", "/var/lib/ansible/local"},
        {"pi:pi", "pi:pi"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", R"('it'"'"'s')"},
        {"'", R"(''"'"'')"},
        {"$HOME \"x\" `id` *", "'$HOME \"x\" `id` *'"},
        {"line\nbreak", "'line\nbreak'"},
        {"back\\slash", "'back\\slash'"},
    };
    std::vector<std::string> args;
    for (const auto& [arg, quoted] : cases) {
        EXPECT_EQ(shell_quote(arg), quoted) << arg;
        args.push_back(arg);
    }
    // printf's %s\0 marks where each argument ends.
    const std::string script = "printf '%s\\0' " + shell_command(args);
    // The shell's printf repeats its format for each argument, so one call returns the whole
    // table.
    const auto shell = testing::run_program({"/bin/sh", "-c", script});
    ASSERT_EQ(shell.status, 0) << shell.err;
    std::string expected;
    for (const auto& arg : args) {
        // The NUL keeps even the empty argument visible and "a b" distinct from two arguments.
        expected += arg + '\0';
    }
    EXPECT_EQ(shell.out, expected);
}

TEST(ShellCommand, QuotesEachArgumentAndJoinsThemByBlanks) {
    EXPECT_EQ(shell_command({}), "");
    // Without the '' after -p, sudo would take "sh" as its prompt.
    EXPECT_EQ(shell_command({"sudo", "-S", "-p", "", "sh", "-c", "cd /x && ls"}),
              "sudo -S -p '' sh -c 'cd /x && ls'");
}

}  // namespace
}  // namespace hotspot
