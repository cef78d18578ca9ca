#pragma once

// One HTTP request through libcurl, for the small fetches the program makes
// itself (lists, sizes, reachability); aria2c does the big downloads. Each
// caller states its own limits: the defaults are libcurl's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/preferences.hpp"

namespace hotspot {

struct HttpRequest {
    std::string url;
    bool head = false;  // no body asked for
    bool follow_redirects = false;
    std::optional<long> max_redirects;
    // Only http and https, for the address and for every redirect.
    bool web_only = false;
    std::optional<std::chrono::seconds> timeout;          // the whole request
    std::optional<std::chrono::seconds> connect_timeout;  // the connection only
    // Given up after this long below one byte a second.
    std::optional<std::chrono::seconds> stall_timeout;
    bool accept_compression = false;
    // Empty: libcurl's own reading of the environment.
    std::string proxy;
    std::optional<std::filesystem::path> certificates;
    // A body larger than this ends the transfer; 0 for no limit.
    std::size_t max_body = 0;
};

struct HttpResponse {
    enum class Failure { none, not_started, unresolved_host, refused, too_large, other };
    Failure failure = Failure::none;
    // libcurl's name of the error and its own more precise words (may be
    // empty) when the transfer failed.
    std::string error;
    std::string error_detail;
    long status = 0;
    std::string body;
    std::int64_t content_length = -1;  // -1 when the answer gives none

    bool transferred() const { return failure == Failure::none; }
};

HttpResponse http_request(const HttpRequest& request);

// The proxy `proxies` gives for the address's scheme ("" for none).
std::string proxy_for(const std::string& url, const ProxyMap& proxies);

// The same from the preferences, when they were loaded.
std::string preferred_proxy_for(const std::string& url);

}  // namespace hotspot
