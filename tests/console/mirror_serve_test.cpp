/*
 * Runs `mirror serve` as a real process and checks what it refuses, what it prints at start-up,
 * what it serves over HTTP and how it ends on a signal. A Mirror gives the folder, Serving starts
 * the server and collects its start-up lines, and printed_settings cuts the JSON settings out of
 * them. The tests then fetch the printed addresses with curl. Because port 0 is asked for, the
 * real port is known only from that text, so start-up must be read before anything is fetched.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>

#include "process/subprocess.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// With --fail, curl exits with an error on an HTTP status of 400 or more, so an error page cannot
// pass for the file. A failure is recorded but does not end the test.
std::string fetch(const std::string& url) {
    const auto result = run_program({"/usr/bin/curl", "--silent", "--fail", url});
    EXPECT_EQ(result.status, 0) << url;
    return result.out;
}

// A mirror folder as `mirror make` leaves it, small.
struct Mirror {
    Mirror() {
        scratch.write("contents.json", R"({"wikipedia": {"url": "files/wp.zim"}})");
        scratch.write("catalog.yml", "all:\n  wikipedia: {}\n");
    }
    ScratchFolder scratch;
};

// The executable serving, on a free port; its start-up text read up to the
// last line it prints before serving.
class Serving {
  public:
    // Ten seconds is the limit for each line, not for the whole start-up. When reading ends
    // without the closing line, the failure is recorded but the object is still built, so a test
    // has to check the number of lines before it indexes them.
    explicit Serving(const std::vector<std::string>& options, const std::string& settings = "")
        : process_(command(options), capture_both(settings)) {
        while (const auto line = process_.read_line(std::chrono::seconds(10))) {
            lines_.push_back(*line);
            if (line->starts_with("Stop it with")) {
                return;
            }
        }
        ADD_FAILURE() << "no start-up text: " << ::testing::PrintToString(lines_);
    }

    const std::vector<std::string>& lines() const { return lines_; }

    // Sends the signal and returns the exit status, with the rest of both
    // streams.
    int end(int signal, std::string& out, std::string& err) {
        ::kill(process_.pid(), signal);
        // Both streams are read before the wait, because a child blocked on a full pipe would not
        // exit. The text is appended, and the start-up lines already taken by the constructor are
        // not in it.
        process_.read_lines([&](Subprocess::Stream stream, const std::string& line) {
            (stream == Subprocess::Stream::out ? out : err) += line + "\n";
        });
        // A missing status becomes -1, which fails the callers' comparison with 0.
        return process_.wait_for(std::chrono::seconds(10)).value_or(-1);
    }

  private:
    static SubprocessOptions capture_both(const std::string& settings) {
        SubprocessOptions options;
        options.stderr_mode = Output::capture;
        if (!settings.empty()) {
            options.environment = {{"QUARN_HOTSPOT_SETTINGS", settings}};
        }
        return options;
    }
    static Command command(const std::vector<std::string>& options) {
        Command cmd = {HOTSPOT_EXECUTABLE, "mirror", "serve"};
        cmd.insert(cmd.end(), options.begin(), options.end());
        return cmd;
    }

    Subprocess process_;
    std::vector<std::string> lines_;
};

// Status 1 means the command line was understood but the folder or address cannot be used; status
// 2 means the command line itself was refused.
TEST(MirrorServe, RefusesWhatItCannotServe) {
    const Mirror mirror;
    const ScratchFolder empty;
    const auto not_mirror = run_program({HOTSPOT_EXECUTABLE, "mirror", "serve", empty / "."});
    EXPECT_EQ(not_mirror.status, 1);
    EXPECT_THAT(not_mirror.err, HasSubstr(empty.path().string()));
    EXPECT_THAT(not_mirror.err, HasSubstr("not a mirror folder"));
    const auto missing =
        run_program({HOTSPOT_EXECUTABLE, "mirror", "serve", empty / "no-such-mirror"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err,
                HasSubstr(empty / "no-such-mirror" + " does not exist: give the folder "
                                                     "that `mirror make` or `mirror "
                                                     "export` made."));
    const auto file =
        run_program({HOTSPOT_EXECUTABLE, "mirror", "serve", mirror.scratch / "contents.json"});
    EXPECT_EQ(file.status, 1);
    EXPECT_THAT(file.err, HasSubstr("contents.json is not a folder"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // 70000 is above 65535, the highest TCP port, and x is no number, so both stop at the option.
    // The last case gives a valid folder and port, which leaves the address as the only thing that
    // can fail.
    const Case cases[] = {
        {{"--help"}, 0, "--port"},
        {{}, 2, "FOLDER is required"},
        {{mirror.scratch.path().string(), "--port", "70000"}, 2, "--port"},
        {{mirror.scratch.path().string(), "--port", "x"}, 2, "--port"},
        {{mirror.scratch.path().string(), "--bind", "not an address", "--port", "0"},
         1,
         "Cannot listen on not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {HOTSPOT_EXECUTABLE, "mirror", "serve"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = run_program(args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
    }
}

// The settings file printed between the start-up lines, whole.
nlohmann::json printed_settings(const std::vector<std::string>& lines, std::size_t& after) {
    std::string text;
    std::size_t i = 2;
    for (; i < lines.size(); ++i) {
        text += lines[i] + "\n";
        // Only a bare brace at the start of a line ends the file; an indented or comma-followed
        // one belongs to a nested value. Without a bare one, `after` ends up one past
        // lines.size().
        if (lines[i] == "}") {
            break;
        }
    }
    after = i + 1;
    EXPECT_THAT(lines, ::testing::Contains("{"));
    return nlohmann::json::parse(text);
}

// A settings file of the server's own (a help page of its site) carries over
// into the one it prints; the lists and the connection test reach the mirror.
TEST(MirrorServe, PrintsACompleteSettingsFileThatReachesTheMirrorAndEndsOnTermination) {
    const Mirror mirror;
    const std::string own =
        mirror.scratch.write("own-settings.json", R"({"help_url": "http://school.example/help"})");
    Serving serving({mirror.scratch.path().string(), "--port", "0"}, own);
    const auto& lines = serving.lines();
    ASSERT_GE(lines.size(), 4u);
    std::smatch match;
    const std::regex first(R"(Serving mirror (.+) on port (\d+)\.)");
    ASSERT_TRUE(std::regex_match(lines[0], match, first)) << lines[0];
    EXPECT_EQ(match[1].str(), fs::canonical(mirror.scratch.path()).string());
    const int port = std::stoi(match[2].str());
    EXPECT_GT(port, 0);
    EXPECT_THAT(lines[1], HasSubstr("QUARN_HOTSPOT_SETTINGS"));

    std::size_t after = 0;
    const auto settings = printed_settings(lines, after);
    const std::string catalog = settings.at("catalog_url");
    const std::regex url(R"(http://([0-9.]+):(\d+)/catalog\.yml)");
    // The match now refers to the catalog address, so the port had to be copied out of it before.
    // The printed host must be a numeric address.
    ASSERT_TRUE(std::regex_match(catalog, match, url)) << catalog;
    const std::string host = match[1];
    EXPECT_EQ(std::stoi(match[2].str()), port);
    const std::string base = fmt::format("http://{}:{}/", host, port);
    EXPECT_EQ(settings.at("contents_url"), base + "contents.json");
    EXPECT_EQ(settings.at("http_proxy_test_url"), base + "catalog.yml");
    EXPECT_EQ(settings.at("https_proxy_test_url"), base + "contents.json");
    // http_proxy_test_url is not fetched: the checks above already make it equal to catalog_url.
    for (const char* key : {"catalog_url", "contents_url", "https_proxy_test_url"}) {
        EXPECT_FALSE(fetch(settings.at(key)).empty()) << key;
    }
    EXPECT_EQ(fetch(catalog), read_file(mirror.scratch.path() / "catalog.yml"));

    // Every address setting is there; those the mirror does not serve keep
    // the server's own values. Saved as it is, the file is a valid one.
    const Settings defaults = make_settings("/unused", fs::path(own));
    const auto addresses = address_settings(defaults);
    // Equal sizes, together with each key being found below, prove that the two sets of keys are
    // the same and nothing extra was printed.
    EXPECT_EQ(settings.size(), addresses.size());
    for (const auto& [key, value] : addresses) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(settings.contains(key));
        if (!std::string(key).ends_with("_test_url") && key != "catalog_url" &&
            key != "contents_url") {
            EXPECT_EQ(settings.at(key), value);
        }
    }
    EXPECT_EQ(settings.at("help_url"), "http://school.example/help");
    const std::string saved = mirror.scratch.write("printed.json", settings.dump(4));
    EXPECT_EQ(make_settings("/unused", fs::path(saved)).catalog_url, catalog);

    // Bound to every address: the others it answers on are named after the
    // file (loopback among them when the file has another host).
    if (host != "127.0.0.1") {
        ASSERT_LT(after, lines.size());
        EXPECT_THAT(lines[after], AllOf(HasSubstr("127.0.0.1"), HasSubstr("in place of " + host)));
        EXPECT_EQ(fetch(fmt::format("http://127.0.0.1:{}/catalog.yml", port)),
                  read_file(mirror.scratch.path() / "catalog.yml"));
    }

    std::string out, err;
    EXPECT_EQ(serving.end(SIGTERM, out, err), 0);
    EXPECT_THAT(out, HasSubstr("Stopped."));
    // This log line is there only because the loop above fetched contents.json.
    EXPECT_THAT(err, HasSubstr(host + " GET /contents.json 200 "));
}

TEST(MirrorServe, BoundToOneAddressPrintsThatOneAndEndsOnInterrupt) {
    const Mirror mirror;
    Serving serving({mirror.scratch.path().string(), "--bind", "127.0.0.1", "--port", "0"});
    const auto& lines = serving.lines();
    std::size_t after = 0;
    const auto settings = printed_settings(lines, after);
    // One line may follow the file, the one that starts with "Stop it with". With the brace at
    // index 9, `after` is 10 and there must be 11 lines; a further address would make 12.
    EXPECT_EQ(after + 1, lines.size()) << ::testing::PrintToString(lines);  // no other address
    EXPECT_THAT(settings.at("contents_url").get<std::string>(),
                ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(fetch(settings.at("contents_url")),
              read_file(mirror.scratch.path() / "contents.json"));
    std::string out, err;
    EXPECT_EQ(serving.end(SIGINT, out, err), 0);
}

}  // namespace
}  // namespace hotspot::testing
