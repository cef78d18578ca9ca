#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hotspot {
class Subprocess;
}

namespace hotspot::testing {

// A loopback HTTP server (tests/support/http_server.py) serving the files of
// a folder, with optional special answers per path. Stopped by the destructor.
class HttpServer {
  public:
    // `routes` maps a path to {"status", "body", "body_file", "headers",
    // "omit_length", "location"}; every other path serves a file of `root`.
    explicit HttpServer(const std::filesystem::path& root,
                        const nlohmann::json& routes = nlohmann::json::object());
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by the path.
    std::string url(const std::string& path) const;
    // Every request so far, as "METHOD PATH".
    std::vector<std::string> requests() const;

  private:
    std::filesystem::path dir_;  // routes and request log
    std::unique_ptr<Subprocess> process_;
    int port_ = 0;
};

}  // namespace hotspot::testing
