#include "transfer/download_failure.hpp"

#include <fmt/format.h>

#include <regex>

namespace hotspot {
namespace {

// What to do after an HTTP status, by its class.
std::string http_status_advice(long status) {
    if (status == 404 || status == 410) {
        return "The file is not there: check the address (a mirror made for another release "
               "may lack it)";
    }
    if (status == 401 || status == 403 || status == 407) {
        return "The server refuses this request: check the address, and the proxy settings";
    }
    if (status >= 500) {
        return "The server failed: try again later, or use another server";
    }
    return "Check the address";
}

}  // namespace

std::optional<std::string> parse_error_cause(std::string_view line) {
    static const std::regex error(R"(errorCode=\d+ (.*)$)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(line.begin(), line.end(), match, error)) {
        return std::nullopt;
    }
    std::string cause = match[1].str();
    if (cause.starts_with("URI=")) {
        return std::nullopt;
    }
    // "CUID#7 - " numbers aria2c's connections: nothing a user can use.
    static const std::regex connection(R"(^CUID#\d+ - )");
    return std::regex_replace(cause, connection, "");
}

std::string aria2_exit_text(int status) {
    switch (status) {
        case 1:
            return "unknown error";
        case 2:
            return "time out";
        case 3:
            return "resource not found";
        case 4:
            return "\"resource not found\" count reached";
        case 5:
            return "download too slow";
        case 6:
            return "network problem";
        case 7:
            return "unfinished downloads";
        case 8:
            return "the server does not support resuming";
        case 9:
            return "not enough disk space";
        case 13:
            return "the file exists already";
        case 14:
            return "the file could not be renamed";
        case 15:
            return "the existing file could not be opened";
        case 16:
            return "the file could not be created";
        case 17:
            return "file input/output error";
        case 18:
            return "the folder could not be created";
        case 19:
            return "name resolution failed";
        case 20:
            return "the metalink could not be read";
        case 22:
            return "bad HTTP response header";
        case 23:
            return "too many redirects";
        case 24:
            return "HTTP authorization failed";
        case 28:
            return "an option was refused";
        case 29:
            return "the server is overloaded or in maintenance";
        case 32:
            return "checksum validation failed";
        default:
            return status < 0 ? "stopped by a signal" : "error";
    }
}

std::string host_of(std::string_view url) {
    if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        url.remove_prefix(at + 1);
    }
    return std::string(url);
}

std::string host_name_of(std::string_view url) {
    const std::string host = host_of(url);
    if (host.starts_with('[')) {
        return host.substr(0, host.find(']') + 1);
    }
    return host.substr(0, host.find(':'));
}

std::string http_reason(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 410:
            return "Gone";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

std::string http_status_failure_text(std::string_view url, long status) {
    const std::string reason = http_reason(status);
    return fmt::format("the server {} answered HTTP status {}{}. {}", host_of(url), status,
                       reason.empty() ? "" : " (" + reason + ")", http_status_advice(status));
}

std::string download_failure_text(std::string_view url, int status,
                                  const std::optional<std::string>& cause) {
    const std::string host = host_of(url);
    const std::string said = cause.value_or("");
    std::string why;
    static const std::regex resolution(R"(Name resolution for (\S+) failed)");
    static const std::regex http_status(R"(status=(\d{3}))");
    std::smatch match;
    const bool resolved_not = std::regex_search(said, match, resolution);
    if (resolved_not || status == 19) {
        const std::string name = resolved_not ? match[1].str() : host_name_of(url);
        why = fmt::format(
            "the name {} does not resolve (no such host, or no name server answers). Check the "
            "address, and this machine's network link",
            name);
    } else if (said.find("Connection refused") != std::string::npos) {
        why = fmt::format(
            "{} refused the connection (no server listens there). Check the address, and that "
            "the server runs (a mirror: `quarn-hotspot mirror serve`)",
            host);
    } else if (std::regex_search(said, match, http_status)) {
        why = http_status_failure_text(url, std::stol(match[1].str()));
    } else if (status == 3 || status == 4) {
        why = http_status_failure_text(url, 404);
    } else if (status == 24) {
        why = fmt::format(
            "the server {} refused the credentials (HTTP 401). Check the user and password in "
            "the address",
            host);
    } else if (status == 2 || status == 5 || status == 6) {
        why = fmt::format(
            "{} could not be reached well enough{}. Check this machine's network "
            "link and proxy, then try again",
            host, said.empty() ? "" : " (" + said + ")");
    } else if (status == 9) {
        why = "not enough disk space where the file goes. Free some space there";
    } else {
        why = said.empty() ? "aria2c gave no cause" : said;
    }
    return fmt::format("{} (aria2c returned {}: {})", why, status, aria2_exit_text(status));
}

}  // namespace hotspot
