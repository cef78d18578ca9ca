#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "process/subprocess.hpp"
#include "util/logger.hpp"
#include "util/preferences.hpp"

namespace hotspot {

// The outcome of a download or of a cache lookup.
class RequestedFile {
  public:
    enum Status { PENDING = 0, FAILED = 1, FOUND = 2, DOWNLOADED = 3 };

    RequestedFile(std::string url, std::filesystem::path fpath)
        : url(std::move(url)), fpath(std::move(fpath)) {}

    static RequestedFile from_download(std::string url, std::filesystem::path fpath,
                                       std::int64_t downloaded_size);
    static RequestedFile from_disk(std::string url, std::filesystem::path fpath,
                                   std::optional<std::string> checksum = std::nullopt);
    static RequestedFile from_failure(std::string url, std::filesystem::path fpath,
                                      std::exception_ptr exception,
                                      std::optional<std::string> checksum = std::nullopt);

    void set(Status s) { status = s; }
    bool successful() const { return status == DOWNLOADED || status == FOUND; }
    bool found() const { return status == FOUND; }
    bool downloaded() const { return status == DOWNLOADED; }
    bool present() const;
    bool verified() const;
    // The failure's message ("" when there is none).
    std::string error_message() const;

    std::string url;
    std::filesystem::path fpath;
    Status status = PENDING;
    std::optional<std::string> checksum;
    std::exception_ptr exception;
    std::optional<std::int64_t> downloaded_size;
};

// The data folder's aria2c.
std::filesystem::path aria2c_program();

// The aria2c command line that fetches `url` into exactly `fpath`, with
// human-readable sizes for a terminal logger.
Command aria2c_command(const std::string& url, const std::filesystem::path& fpath, bool on_tty);

// How long a metalink's file rests before it is moved to the asked path.
inline constexpr std::chrono::milliseconds metalink_move_pause{5000};

// Downloads `url` to exactly `fpath` with the data folder's aria2c. Never
// raises for a failed download, nor for an aria2c that cannot be started:
// the record says FAILED. `checksum` is only carried into a failure record;
// `debug` logs the command line (credentials in the address hidden).
// A metalink's file waits `move_pause` before it is moved to `fpath`.
// `logger` must not be null.
RequestedFile download_file(const std::string& url, const std::filesystem::path& fpath,
                            Logger* logger, const std::optional<std::string>& checksum = {},
                            bool debug = false,
                            std::chrono::milliseconds move_pause = metalink_move_pause);

// FOUND for a usable file already at `fpath` (its SHA-256 equals `checksum`,
// or any file when no checksum is given), else downloads it.
RequestedFile download_if_missing(const std::string& url, const std::filesystem::path& fpath,
                                  Logger* logger, const std::optional<std::string>& checksum = {});

// The cache folder inside `build_folder` (named by the settings), created
// with its parents when missing.
std::filesystem::path get_cache(const std::filesystem::path& build_folder);

// (reachable, failing protocol label: "HTTP" or "HTTPS"), trying the two
// connection-test addresses of the settings with HEAD requests.
std::pair<bool, std::optional<std::string>> test_connection(
    const std::optional<ProxyMap>& proxies = std::nullopt);

// The same against the given addresses.
std::pair<bool, std::optional<std::string>> test_connection(const std::optional<ProxyMap>& proxies,
                                                            const std::string& http_url,
                                                            const std::string& https_url);

// The body of a GET of `url` (redirects followed, no time limit, through the
// proxy settings), or nullopt when the request fails or answers 400 or more.
std::optional<std::string> http_get_text(const std::string& url);

// The same with the failure in words when there is no body: the name that
// does not resolve, the host that refused, the HTTP status, and what to do.
struct HttpText {
    std::optional<std::string> body;
    std::string failure;
};
HttpText http_get(const std::string& url);

}  // namespace hotspot
