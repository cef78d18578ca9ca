#pragma once

// Why a download failed and what the user can do, in words: from aria2c's
// exit status and the cause it printed, or from the HTTP client's error.

#include <optional>
#include <string>
#include <string_view>

namespace hotspot {

// Where to turn when the catalogs or the content list cannot be fetched.
inline constexpr const char* MIRROR_HINT =
    "or build from a content mirror made with `quarn-hotspot mirror` (README: \"Builds without "
    "the internet\")";

// The deepest cause of aria2c's error lines (they end its failed downloads):
//   Exception: [AbstractCommand.cc:351] errorCode=19 URI=http://nosuch.invalid/x
//     -> [AbstractCommand.cc:789] errorCode=19 CUID#7 - Name resolution for nosuch.invalid
//        failed:Domain name not found
//   Exception: [AbstractCommand.cc:856] errorCode=1 Failed to establish connection, cause:
//     Connection refused
//   Exception: [HttpSkipResponseCommand.cc:221] errorCode=3 Resource not found
//     -> [HttpSkipResponseCommand.cc:239] errorCode=22 The response status is not successful.
//        status=403
// (each one line). Nothing for other lines and for one that names the address only.
std::optional<std::string> parse_error_cause(std::string_view line);

// aria2c's exit status as its manual describes it ("name resolution failed").
std::string aria2_exit_text(int status);

// "the server 127.0.0.1:8080" for "http://user:pwd@127.0.0.1:8080/a/b": the
// host part of an address, without credentials.
std::string host_of(std::string_view url);

// The same without the port: the name that is looked up ("127.0.0.1").
std::string host_name_of(std::string_view url);

// The reason phrase of an HTTP status ("Not Found"); "" for one not listed.
std::string http_reason(long status);

// Why aria2c failed to fetch `url` and what to do, ending with its exit
// status in words: "the name nosuch.invalid does not resolve ... (aria2c
// returned 19: name resolution failed)".
std::string download_failure_text(std::string_view url, int status,
                                  const std::optional<std::string>& cause);

// The same for an HTTP status of 400 or more, answered to a plain GET.
std::string http_status_failure_text(std::string_view url, long status);

}  // namespace hotspot
