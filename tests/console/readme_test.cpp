// The README's "Build your first hotspot image" section, taken from the
// README itself: each command line runs up to the countdown and the sample
// configuration file is read through `cli --config`, so that what a new user
// copies from there works.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_needs.hpp"
#include "support/http_server.hpp"
#include "support/readme_sections.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSourceTree = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / "..";
// Serves twice: run() interrupts the program when this text appears, and expect_countdown() then
// requires it in the output.
constexpr const char* kCountdown = "Installer will start in (5) seconds.";

std::string section(const std::string& heading) {
    return readme_section(heading);
}

// The fenced blocks of a language ("```sh" ... "```") in `text`.
std::vector<std::string> fenced_blocks(const std::string& text, const std::string& language) {
    std::vector<std::string> blocks;
    const std::string open = "```" + language + "\n";
    // After a block, `at` stands at its first line, so the next search starts inside it and moves
    // on to the next opening fence.
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        // The closing fence must start a line, and the + 1 keeps the last line's newline. In
        // "```sh\nls\n```" `at` is 6 and `close` is 8, so the block is "ls\n". Without a closing
        // fence the block runs to the end of the text.
        const auto close = text.find("\n```", at);
        blocks.push_back(text.substr(at, close - at + 1));
    }
    return blocks;
}

// A shell command line as the shell splits it: blanks separate words,
// quotes group them, a backslash escapes the next character and, before a
// line end, joins the lines.
std::vector<std::vector<std::string>> shell_commands(const std::string& block) {
    // Starts with one empty command, so that commands.back() is valid from the first word on.
    std::vector<std::vector<std::string>> commands(1);
    std::string word;
    // Kept apart from `word` so that an empty pair of quotes still counts: --name "" gives two
    // words, the second one empty.
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < block.size(); ++i) {
        const char c = block[i];
        // Between quotes nothing but the same quote is special: blanks, "#", backslashes and the
        // other kind of quote go into the word as they are.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        } else if (c == '#' && !in_word) {
            // Stops one before the newline, so that the loop's ++i lands on it and it ends the
            // command as usual. With no newline left, find() gives npos, min() makes that the
            // size, and the loop ends.
            i = std::min(block.find('\n', i), block.size()) - 1;  // a comment
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < block.size()) {
            if (block[++i] != '\n') {
                word += block[i];
                in_word = true;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                commands.back().push_back(word);
                word.clear();
                in_word = false;
            }
            // Blank lines and comment lines leave the current command empty, and it is used again
            // for the next line.
            if (c == '\n' && !commands.back().empty()) {
                commands.emplace_back();
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    // A block that doesn't end in a blank or newline still has its last word pending here.
    if (in_word) {
        commands.back().push_back(word);
    }
    // The last newline opens a command that gets no words. The tests call front() on each command,
    // so none may be empty.
    std::erase_if(commands, [](const auto& words) { return words.empty(); });
    return commands;
}

// The values of a list option, up to the next option.
std::vector<std::string> values_of(const std::vector<std::string>& words,
                                   const std::string& option) {
    std::vector<std::string> values;
    // The inner loop stops at the next "--" word, and the outer search goes on from there, so a
    // repeated option adds its values: "--zim-install a b --name x --zim-install c" gives a, b and
    // c.
    for (auto it = std::find(words.begin(), words.end(), option); it != words.end();
         it = std::find(it, words.end(), option)) {
        for (++it; it != words.end() && !it->starts_with("--"); ++it) {
            values.push_back(*it);
        }
    }
    return values;
}

// A data folder of test contents and a loopback catalog offering every
// package id that the README's section names.
class Readme : public ::testing::Test {
  protected:
    // Reads the README first, since the catalog must offer the ids found there. The settings file
    // comes after the server, whose address it holds.
    void SetUp() override {
        commands_ = [] {
            std::vector<std::vector<std::string>> all;
            for (const auto& block :
                 fenced_blocks(section("Build your first hotspot image"), "sh")) {
                for (auto& command : shell_commands(block)) {
                    all.push_back(std::move(command));
                }
            }
            return all;
        }();
        const auto samples = fenced_blocks(section("Build your first hotspot image"), "json");
        if (!samples.empty()) {
            sample_text_ = samples.front();
            // With exceptions off, broken JSON gives a discarded value instead of a throw. Like
            // the null left when there is no sample, it is not an object, so the catalog step
            // passes over it and only the sample's own test fails.
            sample_ = json::parse(sample_text_, nullptr, false);
        }

        std::vector<std::string> ids;
        for (const auto& command : commands_) {
            for (const auto& id : values_of(command, "--zim-install")) {
                ids.push_back(id);
            }
        }
        // The sample's "content" and "zims" are optional, and without this check operator[] would
        // add a null entry for a missing key to sample_.
        if (sample_.is_object() && sample_.contains("content") &&
            sample_["content"].contains("zims")) {
            for (const auto& id : sample_["content"]["zims"]) {
                ids.push_back(id.get<std::string>());
            }
        }
        std::string catalog = "all:\n";
        // One YAML entry per id: two blanks indent the id under "all", four its fields. The id
        // also serves as name and langid, so the package can be matched by what the README writes.
        // The runs stop at the countdown or end as a plan, so the entries describe files that need
        // not exist.
        for (const auto& id : ids) {
            catalog += fmt::format(
                "  {0}:\n    name: {0}\n    description: d\n    version: '2024-01'\n"
                "    language: fra\n    id: {0}\n    url: http://127.0.0.1:9/{0}.zim\n"
                "    sha256sum: {1}\n    type: zim\n    langid: {0}\n    size: 1000000\n",
                id, std::string(64, 'a'));
        }
        fs::create_directories(web_.path() / "library");
        web_.write("library/orvanel.yml", catalog);
        server_ = std::make_unique<HttpServer>(web_.path());

        const fs::path data = data_.path() / "data";
        fs::create_directories(data);
        fs::copy_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content" / "contents.json",
                      data / "contents.json");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
        fs::create_directory_symlink(kSourceTree / "data" / "corvelle", data / "corvelle");
        add_build_needs(data);
        // Points the program at the loopback catalog, so that the result doesn't depend on a
        // public one. run() hands this path over in QUARN_HOTSPOT_SETTINGS.
        settings_ = data_.write("settings.json",
                                json{{"catalog_url", server_->url("/library/orvanel.yml")}}.dump());
        // Must exist before room_for_the_build() asks for the free space in it.
        fs::create_directories(build_);
    }

    // Runs a `cli` command line with the built executable, interrupted at
    // the countdown; root mode for lines without --root, as this machine may
    // have no UDisks2 service.
    ProgramResult run(const std::vector<std::string>& args) const {
        // The last argument is the text at which the program is interrupted. A run that never
        // prints it, such as a --plan line, ends by itself with its own status.
        return run_program(args,
                           {{"QUARN_HOTSPOT_DATA_DIR", (data_.path() / "data").string()},
                            {"QUARN_HOTSPOT_SETTINGS", settings_},
                            {"NO_UDISKS", "1"}},
                           kCountdown);
    }

    // Takes the value from a print-out line of the form "  name: value". The newline and two
    // blanks before the name keep "name" from matching inside a longer key. The name goes into the
    // pattern unescaped, so it must hold no regex characters.
    static std::string field(const std::string& out, const std::string& name) {
        std::smatch m;
        if (std::regex_search(out, m, std::regex("\n  " + name + ": +(.*)\n"))) {
            return m[1];
        }
        // A text instead of a throw, so that the comparison fails and shows which field was
        // absent.
        return "(missing)";
    }

    static void expect_countdown(const ProgramResult& r, const std::string& label) {
        // 130 is 128 + 2, the shell's status for a program ended by SIGINT: it was still counting
        // down when interrupted, and had neither failed nor finished.
        EXPECT_EQ(r.status, 130) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(kCountdown), std::string::npos) << label << "\n" << r.out << r.err;
        // "Starting..." would mean that the run went past the countdown into the build.
        EXPECT_EQ(r.out.find("Starting..."), std::string::npos) << label;
    }

    // The README's build needs its room even though it stops before.
    bool room_for_the_build() const { return get_free_space_in_dir(build_) >= 25000000000ULL; }

    std::vector<std::vector<std::string>> commands_;
    std::string sample_text_;
    // Null without a JSON block and discarded when the block doesn't parse; check is_object()
    // before use.
    json sample_;
    ScratchFolder data_, web_, scratch_;
    // Built from scratch_, so it must stay declared after it: members are initialised in order of
    // declaration.
    fs::path build_ = scratch_.path() / "hotspot-builds";
    // Declared after web_, so it is destroyed first and the server is gone before the folder it
    // serves.
    std::unique_ptr<HttpServer> server_;
    std::string settings_;
};

TEST_F(Readme, BuildCommandsReachTheCountdown) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the README builds as root";
    }
    if (!room_for_the_build()) {
        GTEST_SKIP() << "less than 25 GB free in " << build_;
    }
    // Without this, a renamed heading or a changed fence would leave the loop nothing to do and
    // the test would pass.
    ASSERT_FALSE(commands_.empty()) << "no command line in the README's build section";
    // A copy, since the words are adapted below. The label is made before that, so failures show
    // the line as the README has it.
    for (auto words : commands_) {
        std::string label;
        for (const auto& w : words) {
            label += w + " ";
        }
        // What differs on a test machine: sudo, the executable's path, the
        // build folder.
        if (words.front() == "sudo") {
            words.erase(words.begin());
        }
        // Asserted, not expected: words[0] and words[1] are read next.
        ASSERT_GE(words.size(), 2U) << label;
        EXPECT_EQ(words[0], "build/quarn-hotspot") << label;
        EXPECT_EQ(words[1], "cli") << label;
        words[0] = HOTSPOT_EXECUTABLE;
        // Looked up after sudo was erased, as erasing from a vector invalidates iterators into it.
        // Both ends are checked before the folder is replaced.
        const auto build_dir = std::find(words.begin(), words.end(), "--build-dir");
        ASSERT_NE(build_dir, words.end()) << label;
        ASSERT_NE(build_dir + 1, words.end()) << label;
        *(build_dir + 1) = build_.string();

        const auto r = run(words);
        // A plan ends at once, with nothing built.
        if (std::find(words.begin(), words.end(), "--plan") != words.end()) {
            EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("Smallest card"), std::string::npos) << label << "\n" << r.out;
            EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << label;
            continue;
        }
        expect_countdown(r, label);
        // Pairs an option with its print-out key. A line without the option is not checked for it,
        // as its value would then be a default of the program.
        for (const auto& [option, name] : {std::pair{"--name", "name"},
                                           {"--timezone", "timezone"},
                                           {"--language", "language"}}) {
            const auto values = values_of(words, option);
            if (!values.empty()) {
                EXPECT_EQ(field(r.out, name), values.front()) << label;
            }
        }
    }
}

// Each key of the sample is one the configuration reader takes, and its
// value shows in the print-out.
TEST_F(Readme, SampleConfigurationFileIsReadWhole) {
    // A missing, broken or non-object sample stops here with its text, before items() is used on
    // it.
    ASSERT_TRUE(sample_.is_object()) << "no JSON sample in the README's build section:\n"
                                     << sample_text_;
    if (!room_for_the_build()) {
        GTEST_SKIP() << "less than 25 GB free in " << build_;
    }
    // The block's own text and not a new dump of the parsed value, so that the program reads just
    // what a user would copy.
    const std::string config = scratch_.write("config.json", sample_text_);
    const auto r =
        run({HOTSPOT_EXECUTABLE, "cli", "--config", config, "--build-dir", build_.string()});
    expect_countdown(r, "--config");

    // Lists as the print-out shows them: ["a", "b"] becomes "[a, b]" and an empty list "[]".
    const auto list = [](const json& values) {
        std::string text;
        for (const auto& v : values) {
            text += (text.empty() ? "" : ", ") + v.get<std::string>();
        }
        return "[" + text + "]";
    };
    // The sample may say true or "yes"; both print as "yes", any other value as "no".
    const auto yes_no = [](const json& value) {
        return value == true || value == "yes" ? "yes" : "no";
    };
    // Goes by the sample's keys, not by a fixed list, so that a key added to the README fails in
    // the last branch until a check for it is written here.
    for (const auto& [key, value] : sample_.items()) {
        if (key == "project_name") {
            EXPECT_EQ(field(r.out, "name"), value.get<std::string>());
        } else if (key == "timezone" || key == "language" || key == "wifi_country") {
            EXPECT_EQ(field(r.out, key), value.get<std::string>()) << key;
        } else if (key == "size") {
            // The sample gives the size as text with a unit, the print-out as the plain number
            // that parse_size() makes of it.
            EXPECT_EQ(field(r.out, "size"),
                      std::to_string(parse_size(value.get<std::string>()).value_or(-1)));
        } else if (key == "wifi") {
            // The network counts as open when "protected" is false or no password is given; a
            // missing "protected" means true. An open one prints "None", and a password shows only
            // as "****".
            const bool open =
                value.value("protected", true) == false || !value.contains("password");
            EXPECT_EQ(field(r.out, "wifi_pwd"), open ? "None" : "****");
        } else if (key == "admin_account") {
            // The password is masked in the print-out, so only the login can be compared.
            EXPECT_EQ(field(r.out, "admin_account"),
                      "[" + value["login"].get<std::string>() + ", ****]");
        } else if (key == "content") {
            for (const auto& [item, choice] : value.items()) {
                if (item == "zims") {
                    // The one content key printed under another name: "zims" appears as
                    // zim_install.
                    EXPECT_EQ(field(r.out, "zim_install"), list(choice));
                } else if (item == "kalite" || item == "wikifundi") {
                    EXPECT_EQ(field(r.out, item), list(choice)) << item;
                } else if (item == "edupi" || item == "nomad" || item == "mathews" ||
                           item == "africatik" || item == "aflatoun") {
                    EXPECT_EQ(field(r.out, item), yes_no(choice)) << item;
                } else {
                    ADD_FAILURE() << "content key `" << item << "` is not one this test knows";
                }
            }
        } else {
            ADD_FAILURE() << "key `" << key << "` is not one the configuration reader takes";
        }
    }
}

}  // namespace
}  // namespace hotspot::testing
