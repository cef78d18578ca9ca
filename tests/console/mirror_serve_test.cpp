/*
 * Runs the built executable's `mirror serve` as a child process and judges it from outside: exit
 * status, start-up text, what it hands out over HTTP and how it ends on a signal. `Mirror` makes
 * the folder to serve, `Serving` starts the program and blocks until the start-up text is
 * complete, and curl then fetches the URLs that this text gives. The order matters: requests come
 * before `end()`, which sends the signal, collects the remaining output and waits for the exit.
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

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as they are on disk, for comparison with what curl received. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `--fail` makes curl exit non-zero on an HTTP error status, so an error page fails the
// expectation here instead of passing for content.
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
    // Members are built before the constructor's body runs, so the folder exists when the two
    // files are written.
    ScratchFolder scratch;
};

// The executable serving, on a free port; its start-up text read up to the
// last line it prints before serving.
class Serving {
  public:
    explicit Serving(const std::vector<std::string>& options)
        : process_(command(options), capture_both()) {
        // Ends at the "Stop it with" line, which is kept as the last element, or when `read_line`
        // gives nothing. The latter only records a failure, as a constructor cannot use ASSERT_
        // macros, so tests check the number of lines before they index them.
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
        // Reading comes before waiting, because a child blocked on a full pipe could not exit.
        process_.read_lines([&](Subprocess::Stream stream, const std::string& line) {
            (stream == Subprocess::Stream::out ? out : err) += line + "\n";
        });
        // No exit in ten seconds gives -1, which no exit status equals.
        return process_.wait_for(std::chrono::seconds(10)).value_or(-1);
    }

  private:
    // Static, like `command()`, because both are called while `process_` is still being built.
    static SubprocessOptions capture_both() {
        SubprocessOptions options;
        options.stderr_mode = Output::capture;
        return options;
    }
    static Command command(const std::vector<std::string>& options) {
        Command cmd = {HOTSPOT_EXECUTABLE, "mirror", "serve"};
        cmd.insert(cmd.end(), options.begin(), options.end());
        return cmd;
    }

    Subprocess process_;
    // In printed order; the tests rely on the positions: 0 names folder and port, 1 the settings
    // variable, then come the settings and last the closing line.
    std::vector<std::string> lines_;
};

TEST(MirrorServe, RefusesWhatItCannotServe) {
    const Mirror mirror;
    const ScratchFolder empty;
    const auto not_mirror = run_program({HOTSPOT_EXECUTABLE, "mirror", "serve", empty / "."});
    EXPECT_EQ(not_mirror.status, 1);
    EXPECT_THAT(not_mirror.err, HasSubstr(empty.path().string()));
    EXPECT_THAT(not_mirror.err, HasSubstr("not a mirror folder"));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 2 is for a faulty command line, 1 for a well-formed one that cannot be carried out.
    // 70000 is a number, but above 65535, the highest TCP port.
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
        // The streams are joined, so a case passes whichever of them carries the text.
        EXPECT_THAT(result.out + result.err, HasSubstr(c.says));
    }
}

TEST(MirrorServe, PrintsSettingsThatReachTheMirrorAndEndsOnTermination) {
    const Mirror mirror;
    // Port 0 lets the system choose a free port, so the real one has to be read from the first
    // line.
    Serving serving({mirror.scratch.path().string(), "--port", "0"});
    const auto& lines = serving.lines();
    ASSERT_GE(lines.size(), 4u);
    std::smatch match;
    const std::regex first(R"(Serving mirror (.+) on port (\d+)\.)");
    ASSERT_TRUE(std::regex_match(lines[0], match, first)) << lines[0];
    EXPECT_EQ(match[1].str(), fs::canonical(mirror.scratch.path()).string());
    const int port = std::stoi(match[2].str());
    EXPECT_GT(port, 0);
    EXPECT_THAT(lines[1], HasSubstr("QUARN_HOTSPOT_SETTINGS"));

    // Bound to every address: one settings line per address of the host,
    // loopback included, each reaching the mirror.
    std::vector<std::string> hosts;
    // Skips the two leading lines and the closing one: of five lines, 2 and 3 are settings.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const auto settings = nlohmann::json::parse(lines[i]);
        ASSERT_EQ(settings.size(), 2u);
        const std::string catalog = settings.at("catalog_url");
        const std::string contents = settings.at("contents_url");
        const std::regex url(R"(http://([0-9.]+):(\d+)/catalog\.yml)");
        ASSERT_TRUE(std::regex_match(catalog, match, url));
        // The match points into `catalog`, which ends with this iteration, so the host is copied
        // out.
        hosts.push_back(match[1]);
        EXPECT_EQ(std::stoi(match[2].str()), port);
        EXPECT_EQ(contents, fmt::format("http://{}:{}/contents.json", hosts.back(), port));
        EXPECT_EQ(fetch(catalog), read_file(mirror.scratch.path() / "catalog.yml"));
        EXPECT_EQ(fetch(contents), read_file(mirror.scratch.path() / "contents.json"));
    }
    EXPECT_THAT(hosts, ::testing::Contains("127.0.0.1"));

    std::string out, err;
    EXPECT_EQ(serving.end(SIGTERM, out, err), 0);
    EXPECT_THAT(out, HasSubstr("Stopped."));
    // Logged for the loopback fetch in the loop above, which therefore has to come before the
    // signal.
    EXPECT_THAT(err, HasSubstr("127.0.0.1 GET /contents.json 200 "));
}

TEST(MirrorServe, BoundToOneAddressPrintsThatOneAndEndsOnInterrupt) {
    const Mirror mirror;
    Serving serving({mirror.scratch.path().string(), "--bind", "127.0.0.1", "--port", "0"});
    const auto& lines = serving.lines();
    // One address gives one settings line, at index 2, between the two leading lines and the
    // closing one.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    const auto settings = nlohmann::json::parse(lines[2]);
    EXPECT_THAT(settings.at("contents_url").get<std::string>(),
                ::testing::StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(fetch(settings.at("contents_url")),
              read_file(mirror.scratch.path() / "contents.json"));
    std::string out, err;
    // An interrupt counts as a normal end here, with status 0 and not 130.
    EXPECT_EQ(serving.end(SIGINT, out, err), 0);
}

}  // namespace
}  // namespace hotspot::testing
