/*
 * Runs a MirrorServer on the loopback interface and checks what real clients get from it: curl for
 * single requests, aria2c for a download in parts, and a raw socket for a client that stalls. The
 * fixture fills a mirror folder, constructs the server and gives run() a thread of its own; url()
 * turns a path into an address on the port the server got. The server reports each request through
 * a callback into a log that the test reads under a mutex. Ending a test takes stop() first and
 * the join second. The last two tests need no client: one covers construction and stopping, the
 * other calls requested_range() directly.
 */
#include "mirror/mirror_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr size_t kBigSize = (6 << 20) + 12345;  // several aria2c pieces, not a round number

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a reply for which curl wrote no body file has an empty body.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders first, because ofstream makes none. The stream is a temporary, so
// it is flushed and closed before the function returns and a server started afterwards sees the
// whole content.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The seed is fixed, so each run serves the same bytes and a failure can be repeated. Each byte is
// the low eight bits of one generator value.
std::string random_bytes(size_t size) {
    std::mt19937_64 generator(42);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;
};

// One request with the real curl; --path-as-is sends dot segments unchanged.
Reply curl(const std::string& url, const std::vector<std::string>& options = {}) {
    // The headers and the body go to files in a folder that lives only for this call; both are
    // read into the Reply before the folder goes.
    const ScratchFolder out;
    std::vector<std::string> args = {"/usr/bin/curl", "--silent",      "--path-as-is",
                                     "--dump-header", out / "headers", "--output",
                                     out / "body",    "--write-out",   "%{http_code}"};
    // The options come after the fixed arguments and before the URL, so a test can add a range, a
    // method or a header.
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    const auto result = run_program(args);
    // With the body sent to a file, standard output holds just the status code. When curl gets no
    // response it prints 000, which becomes status 0 and fails the comparison in the test.
    return {std::stoi(result.out), read_file(out / "headers"), read_file(out / "body")};
}

// A mirror folder with a big file, small files, a folder and links, served
// on a free port of the loopback interface by a thread of the test.
class MirrorServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        big_ = random_bytes(kBigSize);
        write_file(mirror_ / "contents.json", R"({"all": {}})");
        write_file(mirror_ / "catalog.yml", "all: {}\n");
        write_file(mirror_ / "files/big.bin", big_);
        write_file(mirror_ / "files/empty.bin", "");
        fs::create_directories(mirror_ / "files/folder");
        // The secret lies in a second scratch folder, outside the mirror, and is reached through
        // the absolute link made next. The other link is relative and stays within files/.
        write_file(outside_.path() / "secret", "not for clients");
        fs::create_symlink(outside_.path() / "secret", mirror_ / "files/escape");
        fs::create_symlink("big.bin", mirror_ / "files/inside-link");
        // Port 0 lets the kernel choose a free port, so tests can run side by side. The port must
        // be known once the constructor returns, because url() asks for it without waiting for
        // run().
        server_ = std::make_unique<MirrorServer>(mirror_, "127.0.0.1", 0,
                                                 [this](const std::string& line) {
                                                     // The callback runs on the server's side while the
                                                     // test may be reading the log, hence the lock.
                                                     const std::lock_guard lock(log_mutex_);
                                                     log_.push_back(line);
                                                 });
        runner_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        // run() returns only after stop(), so joining first would hang. The join must also come
        // before the members go: destroying a joinable thread ends the process, and the callback
        // uses the mutex and the log.
        server_->stop();
        runner_.join();
    }

    std::string url(const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
    }
    // Returns a copy made under the lock, so the caller can loop over it while the server adds
    // lines.
    std::vector<std::string> log() {
        const std::lock_guard lock(log_mutex_);
        return log_;
    }

    // The order matters: mirror_ is initialised from scratch_, so scratch_ has to be declared
    // before it.
    ScratchFolder scratch_;
    ScratchFolder outside_;
    fs::path mirror_ = scratch_.path() / "mirror";
    std::string big_;
    std::unique_ptr<MirrorServer> server_;
    std::thread runner_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(MirrorServerTest, Aria2cFetchesABigFileOverSeveralConnections) {
    const ScratchFolder out;
    const auto result =
        run_program({"/usr/bin/aria2c", "--no-conf", "-x4", "-s4", "-k1M", "--file-allocation=none",
                     "--console-log-level=warn", "--summary-interval=0", "-d", out.path().string(),
                     "-o", "big.bin", url("/files/big.bin")});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(get_checksum(out.path() / "big.bin"), get_checksum(mirror_ / "files/big.bin"));
    // Several connections, each fetching a part of the file.
    size_t partial = 0;
    for (const auto& line : log()) {
        partial += line.find("GET /files/big.bin 206 ") != std::string::npos ? 1 : 0;
    }
    // Two is enough: how many of the four allowed connections aria2c really uses depends on
    // timing.
    EXPECT_GE(partial, 2u) << ::testing::PrintToString(log());
}

TEST_F(MirrorServerTest, RangesGiveExactlyTheirBytes) {
    const auto size = std::to_string(kBigSize);
    struct Case {
        std::string range;
        size_t first;
        size_t length;
    };
    // The file has 6303801 bytes. So "-500" starts at 6303301 and ends at 6303800, and
    // "6291000-99999999" is cut to the 12801 bytes that remain.
    const Case cases[] = {
        {"1000-1999", 1000, 1000},
        {"0-0", 0, 1},
        {"6000000-", 6000000, kBigSize - 6000000},
        {"-500", kBigSize - 500, 500},
        {"-99999999", 0, kBigSize},                         // a suffix longer than the file
        {"6291000-99999999", 6291000, kBigSize - 6291000},  // an end past the file's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto reply = curl(url("/files/big.bin"), {"--range", c.range});
        EXPECT_EQ(reply.status, 206);
        EXPECT_EQ(reply.body, big_.substr(c.first, c.length));
        // The last position in Content-Range is inclusive, hence the minus one: 1000 bytes from
        // 1000 are "1000-1999".
        EXPECT_THAT(reply.headers, HasSubstr(fmt::format("Content-Range: bytes {}-{}/{}\r\n",
                                                         c.first, c.first + c.length - 1, size)));
        EXPECT_THAT(reply.headers, HasSubstr(fmt::format("Content-Length: {}\r\n", c.length)));
    }
    // Past the end: nothing of the file satisfies it.
    const auto past = curl(url("/files/big.bin"), {"--range", fmt::format("{}-", kBigSize)});
    EXPECT_EQ(past.status, 416);
    EXPECT_THAT(past.headers, HasSubstr(fmt::format("Content-Range: bytes */{}\r\n", size)));
    // An empty file has no byte 0, so even a range from the start cannot be satisfied.
    EXPECT_EQ(curl(url("/files/empty.bin"), {"--range", "0-10"}).status, 416);
    // Several ranges are answered with the whole file, as HTTP allows.
    const auto several = curl(url("/files/big.bin"), {"--range", "0-9,20-29"});
    EXPECT_EQ(several.status, 200);
    EXPECT_EQ(several.body, big_);
}

TEST_F(MirrorServerTest, HeadAndGetDescribeTheFile) {
    struct Case {
        std::string path;
        std::string type;
        size_t length;
    };
    const Case cases[] = {
        {"/files/big.bin", "application/octet-stream", kBigSize},
        {"/contents.json", "application/json", 11},
        {"/catalog.yml", "text/yaml", 8},
        {"/files/empty.bin", "application/octet-stream", 0},
    };
    // HEAD must announce the length that GET then delivers, including 0 for the empty file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto head = curl(url(c.path), {"--head"});
        EXPECT_EQ(head.status, 200);
        EXPECT_THAT(head.headers, HasSubstr(fmt::format("Content-Length: {}\r\n", c.length)));
        EXPECT_THAT(head.headers, HasSubstr("Content-Type: " + c.type + "\r\n"));
        EXPECT_THAT(head.headers, HasSubstr("Accept-Ranges: bytes\r\n"));
        EXPECT_THAT(head.headers, HasSubstr("Last-Modified: "));
        // Compression would drop the length and change the bytes.
        const auto get = curl(url(c.path), {"--compressed"});
        EXPECT_EQ(get.status, 200);
        // curl undoes compression before it writes the body, so the size alone would not show it;
        // the two header checks below do.
        EXPECT_EQ(get.body.size(), c.length);
        EXPECT_THAT(get.headers, HasSubstr(fmt::format("Content-Length: {}\r\n", c.length)));
        EXPECT_THAT(get.headers, ::testing::Not(HasSubstr("Content-Encoding")));
    }
    EXPECT_EQ(curl(url("/contents.json")).body, R"({"all": {}})");

    // Last-Modified is the file's own time, in HTTP's format.
    const timespec when[2] = {{1614834000, 0}, {1614834000, 0}};  // 2021-03-04 05:00:00 UTC
    // Sets both times of the file; the second entry is the modification time, the one the header
    // reports.
    ASSERT_EQ(::utimensat(AT_FDCWD, (mirror_ / "catalog.yml").c_str(), when, 0), 0);
    EXPECT_THAT(curl(url("/catalog.yml"), {"--head"}).headers,
                HasSubstr("Last-Modified: Thu, 04 Mar 2021 05:00:00 GMT\r\n"));
}

TEST_F(MirrorServerTest, NothingOutsideTheFolderNorAnyListing) {
    struct Case {
        std::string path;
        int status;
    };
    // A path with dot segments gets 403 even where it would end inside the folder, as
    // "/files/./big.bin" does, and percent-encoded dots and slashes count like plain ones. The
    // link "escape" has a harmless spelling, so its target has to be checked. Folders get 404,
    // with or without the final slash, like missing files.
    const Case cases[] = {
        {"/../outside/secret", 403},
        {"/files/../../secret", 403},
        {"/files/%2e%2e/%2E%2E/secret", 403},
        {"/files%2f..%2f..%2fsecret", 403},
        {"//etc/passwd", 403},
        {"/files/./big.bin", 403},
        {"/files/escape", 403},  // a link out of the folder
        {"/files/..%5c..%5csecret", 403},
        {"/files/a%00b", 403},
        {"/files/missing.bin", 404},
        {"/files/folder", 404},
        {"/files/folder/", 404},
        {"/files", 404},
        {"/", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto reply = curl(url(c.path));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("not for clients")));
    }
    // A link that stays inside is served.
    EXPECT_EQ(curl(url("/files/inside-link")).body, big_);
    // Only reading: other methods are refused.
    for (const auto* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const auto reply = curl(url("/contents.json"), {"--request", method, "--data", "x"});
        EXPECT_EQ(reply.status, 405);
        EXPECT_THAT(reply.headers, HasSubstr("Allow: GET, HEAD\r\n"));
    }
}

// A line holds the client's address, the method, the decoded path, the status and the number of
// body bytes sent: 100 for the range 0-99, 0 for HEAD. An encoded line feed is written as \x0a, so
// one request cannot fill two lines. The exact match also shows that the Authorization header
// leaves no trace.
TEST_F(MirrorServerTest, LogsOneLinePerRequestWithoutHeaders) {
    curl(url("/files/big.bin"), {"--range", "0-99", "--header", "Authorization: Basic c2VjcmV0"});
    curl(url("/contents.json"), {"--head"});
    curl(url("/files/missing%0aGET%20/forged"));
    EXPECT_THAT(log(),
                ::testing::ElementsAre("127.0.0.1 GET /files/big.bin 206 100",
                                       "127.0.0.1 HEAD /contents.json 200 0",
                                       "127.0.0.1 GET /files/missing\\x0aGET /forged 404 0"));
}

TEST_F(MirrorServerTest, StopEndsRunDuringADownload) {
    // A client that has started reading a big file and then stalls holds a
    // serving thread in the middle of the file.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /files/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(sock, request.data(), request.size(), 0), ssize_t(request.size()));
    char buffer[4096];
    // Waiting for the first bytes makes sure that the server is already answering when stop() is
    // called.
    ASSERT_GT(::recv(sock, buffer, sizeof buffer, 0), 0);

    const auto start = std::chrono::steady_clock::now();
    server_->stop();
    runner_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    size_t received = 0;
    // The loop ends on 0 as well as on an error, so it does not matter whether the connection is
    // closed or reset.
    for (ssize_t n = 0; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
        received += static_cast<size_t>(n);
    }
    EXPECT_LT(received, kBigSize);  // cut short, not finished first
    ::close(sock);
    // The thread was joined above, and joining it again in TearDown would throw. An idle thread
    // gives TearDown something to join; its second stop() has to be harmless.
    runner_ = std::thread([] {});  // for TearDown
}

TEST(MirrorServer, StopBeforeRunAndBusyPortsAreClear) {
    const ScratchFolder mirror;
    MirrorServer first(mirror.path(), "127.0.0.1", 0);
    // The stop has to be remembered: if run() forgot it, the next line would block the test for
    // good.
    first.stop();
    first.run();  // returns at once
    // A second server on a port in use fails rather than sharing the port.
    MirrorServer holder(mirror.path(), "127.0.0.1", 0);
    EXPECT_THROW(MirrorServer(mirror.path(), "127.0.0.1", holder.port()), std::runtime_error);
    EXPECT_THROW(MirrorServer(mirror.path() / "missing", "127.0.0.1", 0), std::runtime_error);
}

// Three results are told apart: a range within the file, with an inclusive end; a well-formed
// range that no byte satisfies; and no value for a header to be ignored, such as several ranges,
// another unit or a reversed range.
TEST(RequestedRange, ReadsOneRangeAndIgnoresTheRest) {
    struct Case {
        std::string header;
        std::optional<ByteRange> range;
    };
    // Only the false flag counts here; the two zeros are not compared. The rows with two values
    // leave the flag at its default.
    const ByteRange none{0, 0, false};
    const Case cases[] = {
        {"bytes=0-99", ByteRange{0, 99}},
        {"bytes=10-", ByteRange{10, 999}},
        {"bytes=-10", ByteRange{990, 999}},
        {"bytes=990-5000", ByteRange{990, 999}},
        {" Bytes=5-6 ", ByteRange{5, 6}},
        {"bytes=1000-", none},
        {"bytes=-0", none},
        {"bytes=0-1,5-6", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes=5-4", std::nullopt},
        {"bytes=a-b", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=+1-2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto range = requested_range(c.header, 1000);
        // ASSERT leaves the test on a mismatch, so c.range is not dereferenced below when it is
        // empty.
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (range) {
            EXPECT_EQ(range->satisfiable, c.range->satisfiable);
            if (range->satisfiable) {
                EXPECT_EQ(range->first, c.range->first);
                EXPECT_EQ(range->last, c.range->last);
            }
        }
    }
}

}  // namespace
}  // namespace hotspot::testing
