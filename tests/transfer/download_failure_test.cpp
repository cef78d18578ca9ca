#include "transfer/download_failure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hotspot::testing {
namespace {

using ::testing::HasSubstr;

// aria2c's own lines, captured from failed downloads.
TEST(DownloadFailure, CauseIsTheLastErrorLinesMessage) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Exception: [AbstractCommand.cc:351] errorCode=19 URI=http://nosuch.invalid/x",
         std::nullopt},
        {"-> [AbstractCommand.cc:789] errorCode=19 CUID#7 - Name resolution for nosuch.invalid "
         "failed:Domain name not found",
         "Name resolution for nosuch.invalid failed:Domain name not found"},
        {"Exception: [AbstractCommand.cc:856] errorCode=1 Failed to establish connection, cause: "
         "Connection refused",
         "Failed to establish connection, cause: Connection refused"},
        {"-> [HttpSkipResponseCommand.cc:239] errorCode=22 The response status is not "
         "successful. status=403",
         "The response status is not successful. status=403"},
        {"01/04 01:01:46 [\x1b[1;31mERROR\x1b[0m] CUID#7 - Download aborted. URI=http://x/y",
         std::nullopt},
        {"[#06918d 1048576B/5000000B(20%) CN:1 DL:529584B ETA:7s]", std::nullopt},
    };
    for (const auto& [line, cause] : cases) {
        EXPECT_EQ(parse_error_cause(line), cause) << line;
    }
}

// Each failure names its cause, then the next step, then aria2c's status in words.
TEST(DownloadFailure, TextNamesTheCauseAndWhatToDo) {
    const std::string url = "http://user:secret@mirror.example:8080/library/orvanel.yml";
    struct Case {
        int status;
        std::optional<std::string> cause;
        std::string starts;
        std::string ends;
    };
    const std::vector<Case> cases = {
        // Said by the status alone, the name is the address's, without its port.
        {19, std::nullopt,
         "the name mirror.example does not resolve (no such host, or no name server answers). "
         "Check the address, and this machine's network link",
         "(aria2c returned 19: name resolution failed)"},
        {19, "Name resolution for mirror.example failed:Domain name not found",
         "the name mirror.example does not resolve (no such host, or no name server answers). "
         "Check the address, and this machine's network link",
         "(aria2c returned 19: name resolution failed)"},
        {1, "Failed to establish connection, cause: Connection refused",
         "mirror.example:8080 refused the connection (no server listens there). Check the "
         "address, and that the server runs (a mirror: `quarn-hotspot mirror serve`)",
         "(aria2c returned 1: unknown error)"},
        {22, "The response status is not successful. status=503",
         "the server mirror.example:8080 answered HTTP status 503 (Service Unavailable). The "
         "server failed: try again later, or use another server",
         "(aria2c returned 22: bad HTTP response header)"},
        {4, "Reached max-file-not-found count=5",
         "the server mirror.example:8080 answered HTTP status 404 (Not Found). The file is not "
         "there",
         "(aria2c returned 4: \"resource not found\" count reached)"},
        {24, "Authorization failed.", "the server mirror.example:8080 refused the credentials",
         "(aria2c returned 24: HTTP authorization failed)"},
        {2, std::nullopt, "mirror.example:8080 could not be reached well enough. Check",
         "(aria2c returned 2: time out)"},
        {9, std::nullopt, "not enough disk space where the file goes",
         "(aria2c returned 9: not enough disk space)"},
        {13, "File /tmp/x exists", "File /tmp/x exists",
         "(aria2c returned 13: the file exists already)"},
        {42, std::nullopt, "aria2c gave no cause", "(aria2c returned 42: error)"},
    };
    for (const auto& c : cases) {
        const std::string text = download_failure_text(url, c.status, c.cause);
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_TRUE(text.ends_with(c.ends)) << text;
        EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
    }
}

}  // namespace
}  // namespace hotspot::testing
