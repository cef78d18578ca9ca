#include "transfer/download.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "content/content.hpp"
#include "process/subprocess.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "transfer/aria2_output.hpp"
#include "transfer/download_failure.hpp"
#include "util/files.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::pair<std::int64_t, std::int64_t>;

const fs::path kSamples = fs::path(HOTSPOT_TEST_FIXTURES) / "aria2";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sample's lines as download_file sees them: split as the process runner
// splits, stripped.
std::vector<std::string> sample_lines(const std::string& name) {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(read_file(kSamples / name))) {
        const auto first = line.find_first_not_of(" \t\r\n");
        lines.push_back(first == std::string::npos
                            ? ""
                            : line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1));
    }
    return lines;
}

std::vector<Bytes> summaries(const std::vector<std::string>& lines) {
    std::vector<Bytes> out;
    for (const auto& line : lines) {
        if (is_progress_summary(line)) {
            out.push_back(parse_progress_bytes(line));
        }
    }
    return out;
}

std::vector<std::string> completed(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (auto path = parse_completed_path(line)) {
            out.push_back(*path);
        }
    }
    return out;
}

TEST(Aria2Output, SummariesOfARealDownload) {
    // Each summary comes twice: in the summary block and as the read-out line.
    const auto bytes = sample_lines("pipe_bytes.txt");
    EXPECT_EQ(summaries(bytes), (std::vector<Bytes>{{16384, 5000000},
                                                    {16384, 5000000},
                                                    {1048576, 5000000},
                                                    {1048576, 5000000},
                                                    {2113536, 5000000},
                                                    {2113536, 5000000},
                                                    {3162112, 5000000},
                                                    {3162112, 5000000},
                                                    {4227072, 5000000},
                                                    {4227072, 5000000}}));
    EXPECT_EQ(completed(bytes), std::vector<std::string>{"out/mid.zim"});

    // KiB, MiB, GiB and ETAs such as 1h16m2s carry no byte counts; an
    // interrupted download (INPR) names no completed file.
    const auto human = sample_lines("pipe_human_readable.txt");
    EXPECT_EQ(summaries(human), std::vector<Bytes>(10, Bytes{1, -1}));
    EXPECT_TRUE(completed(human).empty());

    // With no Content-Length aria2c shows a total of 0 bytes.
    EXPECT_EQ(summaries(sample_lines("pipe_unknown_size.txt")).front(), (Bytes{16384, 0}));
}

TEST(Aria2Output, TerminalOutputEndsLinesWithCarriageReturns) {
    const std::string raw = read_file(kSamples / "pty.txt");
    ASSERT_NE(raw.find("ETA:5m4s]\r"), std::string::npos);
    const auto lines = sample_lines("pty.txt");
    // The plain copies in the summary blocks are found; the coloured read-out
    // lines and the coloured "OK" of the result table are not, which is why
    // aria2c always writes into a pipe.
    ASSERT_EQ(summaries(lines).size(), 5U);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "[#966eb5 2.0MiB/4.7MiB(41%) CN:1 DL:684KiB ETA:4s]"),
        lines.end());
    EXPECT_TRUE(completed(lines).empty());
}

TEST(Aria2Output, ResultTableNamesOnlyCompletedFiles) {
    EXPECT_EQ(completed(sample_lines("metalink.txt")),
              std::vector<std::string>{"out/sub/other_name.zim"});
    EXPECT_TRUE(completed(sample_lines("metalink_bad_name.txt")).empty());
    EXPECT_TRUE(completed(sample_lines("not_found.txt")).empty());
    // Everything after the fourth bar, bars included.
    EXPECT_EQ(parse_completed_path("a1|OK  |   1MiB/s|100|  out/odd|name.zim "),
              "out/odd|name.zim");
}

TEST(Aria2Output, MetalinkTargetMustBeAFileOfTheDownloadFolder) {
    const fs::path folder = "out/sub";
    EXPECT_EQ(metalink_target("out/sub/other_name.zim", folder), folder / "other_name.zim");
    EXPECT_EQ(metalink_target((fs::current_path() / "out/./sub//x.zim").string(), folder),
              folder / "x.zim");
    EXPECT_EQ(metalink_target("./x.zim", ""), fs::path("x.zim"));
    EXPECT_EQ(metalink_target("../cache/x.zim", "../cache"), fs::path("../cache/x.zim"));
    for (const std::string bad : {"out/sub/../escaped.zim", "/etc/passwd", "out/sub/deeper/x.zim",
                                  "out/other/x.zim", "out/sub/..", ""}) {
        EXPECT_THROW(metalink_target(bad, folder), std::runtime_error) << bad;
    }
}

TEST(Download, CommandLine) {
    const std::string aria2c = (settings().data_dir / "aria2c").string();
    const std::vector<std::string> common = {"--connect-timeout=60",
                                             "--max-file-not-found=5",
                                             "--max-tries=5",
                                             "--retry-wait=60",
                                             "--timeout=60",
                                             "--follow-metalink=mem",
                                             "--allow-overwrite=true",
                                             "--always-resume=false",
                                             "--max-resume-failure-tries=1",
                                             "--auto-file-renaming=false",
                                             "--download-result=full",
                                             "--log-level=error",
                                             "--console-log-level=error",
                                             "--summary-interval=1"};
    const std::string ca =
        "--ca-certificate=" + (settings().data_dir / "ca-certificates.crt").string();

    Command zim = {aria2c, "--dir=/c/cache", "--out=wiki.zim"};
    zim.insert(zim.end(), common.begin(), common.end());
    zim.insert(zim.end(), {"--human-readable=false", ca, "--http-accept-gzip=true", "http://h/w"});
    EXPECT_EQ(aria2c_command("http://h/w", "/c/cache/wiki.zim", false), zim);

    // Compressed already: no gzip asked for.
    for (const std::string name : {"pack.zip", "raspios.img.xz"}) {
        Command compressed = {aria2c, "--dir=/c/cache", "--out=" + name};
        compressed.insert(compressed.end(), common.begin(), common.end());
        compressed.insert(compressed.end(), {"--human-readable=true", ca, "http://h/p"});
        EXPECT_EQ(aria2c_command("http://h/p", "/c/cache/" + name, true), compressed);
    }

    const ScopedOverride host(set_platform, Platform::on_win32);
    const auto win = aria2c_command("http://h/w", "c/w.zim", false);
    EXPECT_EQ(win.front(), (settings().data_dir / "aria2c.exe").string());
}

TEST(Download, CacheFolderIsCreatedWithItsParents) {
    ScratchFolder dir;
    const fs::path build = dir.path() / "a" / "b";
    const fs::path cache = get_cache(build);
    EXPECT_EQ(cache, build / "quarn-hotspot.cache");
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(get_cache(build), cache);  // existing: no error

    fs::create_directories(dir.path() / "blocked");
    dir.write("blocked/quarn-hotspot.cache", "a file in the way");
    EXPECT_THROW(get_cache(dir.path() / "blocked"), fs::filesystem_error);
}

// A logger that is not on a terminal and keeps the progress bar's values.
class BarLogger : public RecordingLogger {
  public:
    bool on_tty() const override { return false; }
    void ascii_progressbar(double current, double total) override {
        bars.emplace_back(static_cast<std::int64_t>(current), static_cast<std::int64_t>(total));
    }
    std::vector<Bytes> bars;
};

class DownloadServer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(settings().data_dir / "aria2c"))
            << "scripts/setup links the system's aria2c into the data folder";
    }
    // (Re)starts the server once the served files and routes are known.
    HttpServer& serve(const nlohmann::json& routes = nlohmann::json::object()) {
        server_ = std::make_unique<HttpServer>(served.path(), routes);
        return *server_;
    }

    bool logged(const RecordingLogger& logger, const std::string& text) const {
        const auto lines = logger.texts("std");
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    ScratchFolder served;
    ScratchFolder work;

  private:
    std::unique_ptr<HttpServer> server_;
};

TEST_F(DownloadServer, PlainDownloadLandsAtTheAskedPath) {
    const std::string body(300000, 'z');
    served.write("wiki.zim", body);
    auto& server = serve();
    const fs::path fpath = work.path() / "new" / "wiki.zim";
    RecordingLogger logger;

    const auto got = download_file(server.url("/wiki.zim"), fpath, &logger, "abc", true);

    ASSERT_TRUE(got.downloaded()) << got.error_message();
    EXPECT_EQ(got.downloaded_size, 300000);
    EXPECT_EQ(read_file(fpath), body);
    EXPECT_TRUE(got.present());
    const auto lines = logger.texts("std");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.front(),
        fmt::format("{}", fmt::join(aria2c_command(server.url("/wiki.zim"), fpath, true), " ")));
    EXPECT_TRUE(logged(logger, fmt::format(".. found metalink_target: {}", fpath.string())));
    EXPECT_TRUE(
        logged(logger, fmt::format(".. not moving metalink_target: {0} into {0}", fpath.string())));
    EXPECT_TRUE(logger.texts("ascii_progressbar").empty());
}

TEST_F(DownloadServer, ProgressBarGetsByteCountsOffTerminal) {
    const std::string body(600000, 'p');
    served.write("slow.zim", body);
    Subprocess trickle({"python3", (kSamples / "trickle_server.py").string(),
                        (served.path() / "slow.zim").string(), "250000"});
    const auto port = trickle.read_line(std::chrono::seconds(20));
    ASSERT_TRUE(port);
    BarLogger logger;

    const auto got = download_file(fmt::format("http://127.0.0.1:{}/slow.zim", *port),
                                   work.path() / "slow.zim", &logger);

    ASSERT_TRUE(got.downloaded()) << got.error_message();
    // An empty bar first, then one per summary line (about 2.4 s: at least two).
    ASSERT_GE(logger.bars.size(), 3U);
    EXPECT_EQ(logger.bars.front(), (Bytes{0, 100}));
    for (std::size_t i = 1; i < logger.bars.size(); ++i) {
        EXPECT_EQ(logger.bars[i].second, 600000);
        EXPECT_GE(logger.bars[i].first, logger.bars[i - 1].first);
    }
    EXPECT_TRUE(logger.texts("flash").empty());
}

TEST_F(DownloadServer, NotFoundIsAFailureWithTheExitStatus) {
    auto& server = serve({{"/gone.zim", {{"status", 404}}}});
    RecordingLogger logger;
    const fs::path fpath = work.path() / "gone.zim";

    const auto got = download_file(server.url("/gone.zim"), fpath, &logger, "c0ffee");

    EXPECT_EQ(got.status, RequestedFile::FAILED);
    EXPECT_FALSE(got.successful());
    // aria2c gives up after five "not found" answers and ends with status 4.
    EXPECT_EQ(got.error_message(),
              fmt::format("the server {} answered HTTP status 404 (Not Found). The file is not "
                          "there: check the address (a mirror made for another release may lack "
                          "it) (aria2c returned 4: \"resource not found\" count reached)",
                          host_of(server.url("/"))));
    EXPECT_EQ(got.checksum, "c0ffee");
    EXPECT_EQ(server.requests(), std::vector<std::string>(5, "GET /gone.zim"));
    EXPECT_FALSE(fs::exists(fpath));
}

// Real failures, each said as its cause: a name that does not resolve (the
// .invalid domain never does), a port nothing listens on, a refusing server,
// a local file that is not there.
TEST_F(DownloadServer, FailuresSayWhy) {
    auto& server = serve({{"/private.zim", {{"status", 403}}}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://nosuch.invalid/a.zim", "the name nosuch.invalid does not resolve"},
        {"http://127.0.0.1:9/a.zim", "127.0.0.1:9 refused the connection"},
        {server.url("/private.zim"),
         "the server " + host_of(server.url("/")) + " answered HTTP status 403 (Forbidden)"},
        {(served.path() / "absent.zim").string(),
         "no such file " + (served.path() / "absent.zim").string() + ". Check the path"},
        {"file://" + (served.path() / "absent.zim").string(), "no such file "},
    };
    for (const auto& [url, says] : cases) {
        RecordingLogger logger;
        const auto got = download_file(url, work.path() / "a.zim", &logger);
        EXPECT_FALSE(got.successful()) << url;
        EXPECT_THAT(got.error_message(), ::testing::StartsWith(says)) << url;
        EXPECT_THAT(got.error_message(),
                    ::testing::Not(::testing::HasSubstr("internet connection")));
    }
}

TEST_F(DownloadServer, ReusesOnlyAFileWhoseChecksumMatches) {
    served.write("pack.zim", "served content");
    auto& server = serve();
    const fs::path fpath = work.path() / "pack.zim";
    const std::string url = server.url("/pack.zim");
    std::ofstream(fpath) << "cached content";
    const std::string sum = get_checksum(fpath);

    RecordingLogger match;
    const auto found = download_if_missing(url, fpath, &match, sum);
    EXPECT_TRUE(found.found());
    EXPECT_EQ(found.checksum, sum);
    EXPECT_TRUE(found.verified());
    EXPECT_EQ(match.texts("std"),
              (std::vector<std::string>{fmt::format("calculating sum for {}...", fpath.string()),
                                        "MATCH."}));
    EXPECT_TRUE(server.requests().empty());

    // One byte changed: downloaded again over it.
    std::ofstream(fpath) << "cached contenT";
    EXPECT_FALSE(found.verified());
    RecordingLogger mismatch;
    const auto again = download_if_missing(url, fpath, &mismatch, sum);
    EXPECT_TRUE(again.downloaded()) << again.error_message();
    EXPECT_EQ(read_file(fpath), "served content");
    EXPECT_EQ(mismatch.texts("std").at(1), "MISMATCH.");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /pack.zim"});

    // Without a checksum any file is used as it is, even an empty one.
    std::ofstream(fpath).close();
    RecordingLogger alien;
    const auto empty = download_if_missing(url, fpath, &alien);
    EXPECT_TRUE(empty.found());
    EXPECT_FALSE(empty.checksum);
    EXPECT_TRUE(alien.entries().empty());
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(DownloadServer, ContentGoesIntoTheBuildFoldersCache) {
    served.write("fr.zim", "french wiki");
    auto& server = serve();
    ContentRecord record;
    record.url = server.url("/fr.zim");
    record.name = "fr.zim";
    RecordingLogger logger;

    const auto got = download_content(record, &logger, work.path());

    const fs::path cached = work.path() / settings().cache_folder_name / "fr.zim";
    ASSERT_TRUE(got.downloaded()) << got.error_message();
    EXPECT_EQ(got.fpath, cached);
    EXPECT_EQ(read_file(cached), "french wiki");
    EXPECT_EQ(get_content_cache(record, work.path() / "elsewhere", true),
              work.path() / "elsewhere" / "fr.zim");
    for (const std::string bad : {"../fr.zim", "/tmp/fr.zim", "sub/fr.zim", "..", ""}) {
        record.name = bad;
        EXPECT_THROW(get_content_cache(record, work.path()), std::invalid_argument) << bad;
    }
}

// A metalink served with its media type, listing the served "payload.bin"
// under `name`.
void write_metalink(const ScratchFolder& served, const std::string& file, const std::string& name,
                    int port) {
    served.write(file, fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="{}"><url>http://127.0.0.1:{}/payload.bin</url></file>
</metalink>
)",
                                   name, port));
}

nlohmann::json metalink_route(const std::string& file) {
    return {{"body_file", file}, {"headers", {{"Content-Type", "application/metalink4+xml"}}}};
}

TEST_F(DownloadServer, MetalinkFileIsMovedToTheAskedPath) {
    served.write("payload.bin", "metalinked");
    auto& server = serve({{"/pack.meta4", metalink_route("pack.meta4")}});
    write_metalink(served, "pack.meta4", "other_name.zim", server.port());
    const fs::path folder = work.path() / "cache";
    const fs::path fpath = folder / "wanted.zim";
    fs::create_directories(folder);
    std::ofstream(fpath) << "stale";
    RecordingLogger logger;

    const auto got = download_file(server.url("/pack.meta4"), fpath, &logger, {}, false,
                                   std::chrono::milliseconds(10));

    ASSERT_TRUE(got.downloaded()) << got.error_message();
    EXPECT_EQ(read_file(fpath), "metalinked");
    EXPECT_EQ(got.downloaded_size, 10);
    EXPECT_FALSE(fs::exists(folder / "other_name.zim"));
    const fs::path target = folder / "other_name.zim";
    EXPECT_EQ(
        logger.texts("std"),
        (std::vector<std::string>{fmt::format(".. found metalink_target: {}", target.string()), "",
                                  fmt::format(".. mv {} {}", target.string(), fpath.string())}));
}

TEST_F(DownloadServer, MetalinkNamingAFileOutsideTheFolderFails) {
    served.write("payload.bin", "escaped");
    auto& server = serve({{"/bad.meta4", metalink_route("bad.meta4")}});
    const fs::path folder = work.path() / "a" / "cache";
    const fs::path fpath = folder / "wanted.zim";
    for (const std::string& name :
         {std::string("../escaped.zim"), (work.path() / "a" / "escaped.zim").string()}) {
        write_metalink(served, "bad.meta4", name, server.port());
        RecordingLogger logger;
        const auto got = download_file(server.url("/bad.meta4"), fpath, &logger);
        // aria2c refuses the name itself yet ends with status 0.
        EXPECT_EQ(got.status, RequestedFile::FAILED) << name;
        EXPECT_EQ(got.error_message(), fmt::format("aria2c did not save {}", fpath.string()));
        EXPECT_FALSE(fs::exists(work.path() / "a" / "escaped.zim")) << name;
    }
}

TEST_F(DownloadServer, AddressesCannotLeakCredentialsOrPassOptions) {
    served.write("private.zim", "members only");
    auto& server = serve();
    const std::string url =
        fmt::format("http://reader:s3cret@127.0.0.1:{}/private.zim", server.port());
    RecordingLogger logger;

    const auto got = download_file(url, work.path() / "private.zim", &logger, {}, true);

    ASSERT_TRUE(got.downloaded()) << got.error_message();
    for (const auto& entry : logger.entries()) {
        EXPECT_EQ(entry.text.find("s3cret"), std::string::npos) << entry.text;
    }
    EXPECT_TRUE(logger.texts("std").front().ends_with(
        fmt::format(" http://****@127.0.0.1:{}/private.zim", server.port())));

    // An "address" that aria2c would read as one of its options.
    const auto option =
        download_file("--on-download-complete=/bin/false", work.path() / "x.zim", &logger);
    EXPECT_EQ(option.status, RequestedFile::FAILED);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /private.zim"});
}

// Points HOME at an empty folder so that the cached proxy mapping is known.
class TestConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) {
            saved_home_ = home;
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        get_prefs(true);
        get_proxies(false, true);
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        get_prefs(true);
        get_proxies(false, true);
    }

    ScratchFolder home_;
    std::optional<std::string> saved_home_;
};

TEST_F(TestConnectionTest, ChecksHttpThenHttps) {
    ScratchFolder root;
    root.write("ok.yml", "all: {}");
    HttpServer server(root.path(), {{"/gone.yml", {{"status", 404}}},
                                    {"/moved.yml", {{"status", 302}, {"location", "/x"}}}});
    struct Case {
        std::string http, https;
        std::optional<ProxyMap> proxies;
        std::pair<bool, std::optional<std::string>> result;
        std::vector<std::string> requests;
    };
    const std::vector<Case> cases = {
        {"/gone.yml", "/ok.yml", {}, {false, "HTTP"}, {"HEAD /gone.yml"}},
        {"/ok.yml", "/gone.yml", {}, {false, "HTTPS"}, {"HEAD /ok.yml", "HEAD /gone.yml"}},
        {"/ok.yml", "/moved.yml", ProxyMap{}, {true, {}}, {"HEAD /ok.yml", "HEAD /moved.yml"}},
        // The given proxy is used: nothing listens there.
        {"/ok.yml", "/ok.yml", ProxyMap{{"http", "127.0.0.1:1"}}, {false, "HTTP"}, {}},
    };
    std::size_t seen = 0;
    const auto new_requests = [&] {
        const auto all = server.requests();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        return fresh;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test_connection(c.proxies, server.url(c.http), server.url(c.https)), c.result)
            << c.http << " " << c.https;
        EXPECT_EQ(new_requests(), c.requests) << c.http << " " << c.https;
    }

    // Without proxies of its own the test uses the cached mapping.
    ASSERT_TRUE(save_prefs({{"HTTP_PROXY", "127.0.0.1:1"}}));
    get_proxies(false, true);
    EXPECT_EQ(test_connection(ProxyMap{}, server.url("/ok.yml"), server.url("/ok.yml")),
              (std::pair<bool, std::optional<std::string>>{false, "HTTP"}));
    EXPECT_TRUE(new_requests().empty());
}

}  // namespace
}  // namespace hotspot::testing
