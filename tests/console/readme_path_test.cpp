// The README's path for users, taken from the README itself: from the
// official image and the user's own ZIM files to a card. Each command line
// runs as the shell would run it (a home folder of the test's, "~" and $HOME
// expanded, sudo left out as root does) up to its first countdown, its first
// boot or its server's first answer; the card writer's line is checked
// against what the build makes, not run.

#include <unistd.h>

#include <chrono>
#include <regex>

#include "guest/qemu.hpp"
#include "process/subprocess.hpp"
#include "support/boot_images.hpp"
#include "support/cli_build.hpp"
#include "support/readme_sections.hpp"
#include "support/zim_maker.hpp"
#include "util/text.hpp"

namespace hotspot::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const fs::path kSourceTree = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / "..";

// The lines of the section's "```sh" blocks; a trailing backslash joins
// lines, a "#" starts a comment.
std::vector<std::string> command_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto at = text.find("```sh\n"); at != std::string::npos; at = text.find("```sh\n", at)) {
        at += 6;
        const auto close = text.find("```", at);
        std::istringstream block(text.substr(at, close - at));
        std::string joined;
        for (std::string line; std::getline(block, line);) {
            line = std::string(trim(line.substr(0, line.find(" #"))));
            if (line.ends_with('\\')) {
                joined += line.substr(0, line.size() - 1);
                continue;
            }
            joined += line;
            if (!joined.empty()) {
                lines.push_back(joined);
            }
            joined.clear();
        }
    }
    return lines;
}

// A line as the shell splits and expands it: blanks separate words, a word
// starting with "~/" and every $HOME take the home folder. No quotes are used
// in the section.
std::vector<std::string> words_of(const std::string& line, const fs::path& home) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        if (word.starts_with("~/")) {
            word = home.string() + word.substr(1);
        }
        for (std::size_t at; (at = word.find("$HOME")) != std::string::npos;) {
            word.replace(at, 5, home.string());
        }
        words.push_back(word);
    }
    return words;
}

// The value after `option`.
std::string option_value(const std::vector<std::string>& words, const std::string& option) {
    const auto it = std::find(words.begin(), words.end(), option);
    return it == words.end() || it + 1 == words.end() ? std::string() : *(it + 1);
}

class ReadmePath : public CliBuild {
  protected:
    std::map<std::string, std::string> environment() const {
        return {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()},
                {"QUARN_HOTSPOT_PAUSE_MS", "0"},
                {"QUARN_STANDIN_GUEST", (scratch_.path() / "guest.json").string()},
                {"HOME", home_.string()}};
    }

    fs::path home_ = scratch_.path() / "home";
};

TEST_F(ReadmePath, EveryCommandRunsAsWrittenToItsFirstStep) {
    if (get_free_space_in_dir(scratch_.path()) < 25000000000ULL) {
        GTEST_SKIP() << "less than 25 GB free for the README's 16 GB build";
    }
    const auto lines = command_lines(readme_section("From the official image to a card"));
    ASSERT_FALSE(lines.empty()) << "no commands in the README's section for users";

    std::optional<Subprocess> server;
    std::string built_image;
    std::vector<std::string> seen;
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        auto words = words_of(line, home_);
        // As root, sudo is left out.
        if (words.front() == "sudo") {
            words.erase(words.begin());
        }
        auto env = environment();
        while (!words.empty() && std::regex_match(words.front(), std::regex("[A-Z_]+=.*"))) {
            const auto eq = words.front().find('=');
            env[words.front().substr(0, eq)] = words.front().substr(eq + 1);
            words.erase(words.begin());
        }
        ASSERT_FALSE(words.empty());
        if (words.front().starts_with("scripts/")) {
            // Set-up and the kernel build are this test's own preconditions.
            EXPECT_TRUE(fs::exists(kSourceTree / words.front())) << words.front();
            continue;
        }
        ASSERT_EQ(words.front(), "build/quarn-hotspot");
        ASSERT_GE(words.size(), 2U);
        words.front() = HOTSPOT_EXECUTABLE;
        const std::string tool = words[1];
        seen.push_back(tool);

        if (tool == "image") {
            // The official image, as a stand-in of its layout, where the
            // line says the user downloaded it.
            const fs::path from = option_value(words, "--from");
            ASSERT_TRUE(from.string().ends_with(".img.xz")) << from;
            fs::create_directories(from.parent_path());
            const fs::path plain = make_boot_image(scratch_.path());
            const auto packed =
                run_program({"/bin/sh", "-c",
                             "xz -T1 -1 -c '" + plain.string() + "' > '" + from.string() + "'"});
            ASSERT_EQ(packed.status, 0) << packed.err;
            const auto r = run_program(words, env, "Launch qemu");
            EXPECT_EQ(r.status, 130) << r.out << r.err;
            EXPECT_THAT(r.out, HasSubstr("Extraction complete"));
            EXPECT_THAT(r.out, HasSubstr("userconf.txt (user quarn"));
            // What the master's creation would have made: a master image.
            const fs::path build = option_value(words, "--build");
            make_master_image(build / option_value(words, "--out"), kMasterSize, kRootSize);
        } else if (tool == "mirror" && words[2] == "make") {
            for (const auto& word : words) {
                if (word.ends_with(".zim")) {
                    const std::string name = fs::path(word).stem().string();
                    make_zim(scratch_.path() / ("zim-" + name), word, name);
                }
            }
            const auto r = run_program(words, env);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
        } else if (tool == "mirror" && words[2] == "serve") {
            // The port the line names may be taken on a test machine.
            const auto port = std::find(words.begin(), words.end(), "--port");
            ASSERT_NE(port, words.end());
            *(port + 1) = std::to_string(get_free_port());
            SubprocessOptions options;
            options.environment.assign(env.begin(), env.end());
            server.emplace(words, options);
            // The settings file the README tells the user to save: the one
            // printed, from its first line "{" to its last "}".
            std::string printed;
            bool inside = false;
            for (int i = 0; i < 50; ++i) {
                const std::string line = server->read_line(200ms).value_or("");
                inside = inside || line == "{";
                if (inside) {
                    printed += line + "\n";
                }
                if (inside && line == "}") {
                    break;
                }
            }
            const auto saved = nlohmann::json::parse(printed);
            EXPECT_EQ(saved.at("catalog_url"), "http://127.0.0.1:" + *(port + 1) + "/catalog.yml");
            std::ofstream(home_ / "hotspot-mirror.json") << printed;
        } else if (tool == "cli") {
            ASSERT_TRUE(env.contains("QUARN_HOTSPOT_SETTINGS"));
            fs::create_directories(option_value(words, "--build-dir"));
            const auto r = run_program(words, env, "Installer will start in (5) seconds.");
            EXPECT_EQ(r.status, 130) << r.out << r.err;
            EXPECT_THAT(r.out, HasSubstr("Installer will start in (5) seconds."));
            built_image =
                (fs::path(option_value(words, "--build-dir")) / option_value(words, "--filename"))
                    .string() +
                ".img";
        } else if (tool == "write") {
            // Never run here: it is the card the user chose. It writes what
            // the build makes.
            ASSERT_GE(words.size(), 4U);
            EXPECT_EQ(words[2], built_image);
            EXPECT_TRUE(words[3].starts_with("/dev/")) << words[3];
        } else {
            ADD_FAILURE() << "a tool this test does not know: " << tool;
        }
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("image", "mirror", "mirror", "cli", "write"));
}

}  // namespace
}  // namespace hotspot::testing
