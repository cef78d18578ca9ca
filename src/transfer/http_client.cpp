#include "transfer/http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace hotspot {

namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Body {
    std::string text;
    std::size_t limit = 0;
    bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    if (body->limit != 0 && body->text.size() + size * count > body->limit) {
        body->too_large = true;
        return 0;  // ends the transfer
    }
    body->text.append(data, size * count);
    return size * count;
}

void set_limits(CURL* h, const HttpRequest& request) {
    if (request.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    }
    if (request.max_redirects) {
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, *request.max_redirects);
    }
    if (request.web_only) {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (request.timeout) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout->count()));
    }
    if (request.connect_timeout) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(request.connect_timeout->count()));
    }
    if (request.stall_timeout) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.stall_timeout->count()));
    }
    if (request.accept_compression) {
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    }
    if (!request.proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str());
    }
    if (request.certificates) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.certificates->string().c_str());
    }
}

HttpResponse::Failure failure_of(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return HttpResponse::Failure::none;
        case CURLE_COULDNT_RESOLVE_HOST:
            return HttpResponse::Failure::unresolved_host;
        case CURLE_COULDNT_CONNECT:
            return HttpResponse::Failure::refused;
        default:
            return HttpResponse::Failure::other;
    }
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResponse response;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        response.failure = HttpResponse::Failure::not_started;
        return response;
    }
    CURL* h = handle.get();
    Body body;
    body.limit = request.max_body;
    std::array<char, CURL_ERROR_SIZE> details{};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Threads of their own make requests: no signal for name-lookup timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, details.data());
    curl_easy_setopt(h, CURLOPT_NOBODY, request.head ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    set_limits(h, request);
    const CURLcode code = curl_easy_perform(h);
    if (body.too_large) {
        response.failure = HttpResponse::Failure::too_large;
        return response;
    }
    if (code != CURLE_OK) {
        response.failure = failure_of(code);
        response.error = curl_easy_strerror(code);
        response.error_detail = details.data();
        return response;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.content_length = static_cast<std::int64_t>(length);
    response.body = std::move(body.text);
    return response;
}

std::string proxy_for(const std::string& url, const ProxyMap& proxies) {
    const auto it = proxies.find(url.substr(0, url.find("://")));
    return it != proxies.end() ? it->second : std::string();
}

std::string preferred_proxy_for(const std::string& url) {
    return proxies_loaded() ? proxy_for(url, get_proxies()) : std::string();
}

}  // namespace hotspot
