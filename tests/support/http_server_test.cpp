/*
 * Drives the fixture server with the real curl program and checks a plain file, a special answer
 * and the log, which must hold both requests in the order they were made.
 */
#include "support/http_server.hpp"

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

// The fixture server itself: files, special answers and the request log.
TEST(HttpServer, ServesFilesRoutesAndLogsRequests) {
    ScratchFolder root;
    root.write("a.txt", "hello");
    // The nested braces become the JSON object {"/gone": {"status": 410, "body": "no"}}.
    HttpServer server(root.path(), {{"/gone", {{"status", 410}, {"body", "no"}}}});
    const auto got = subprocess_pretty_check_call({"curl", "-sS", server.url("/a.txt")}, nullptr);
    EXPECT_EQ(got.lines, std::vector<std::string>{"hello"});
    // The body goes to /dev/null and -w prints the status code, so "410" is the only output line.
    const auto status = subprocess_pretty_check_call(
        {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", server.url("/gone")}, nullptr);
    EXPECT_EQ(status.lines, std::vector<std::string>{"410"});
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /a.txt", "GET /gone"}));
}

}  // namespace
}  // namespace hotspot::testing
