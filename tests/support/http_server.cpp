/*
 * Runs a Python child process as the server and exchanges data with it through a private temporary
 * folder: the routes go in as a JSON file, and the log of requests comes back as a text file. The
 * constructor waits for the child to print its port, so url() works as soon as the object exists.
 */
#include "support/http_server.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "process/subprocess.hpp"

namespace hotspot::testing {

namespace fs = std::filesystem;

HttpServer::HttpServer(const fs::path& root, const nlohmann::json& routes) {
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real folder
    // name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quarn-http-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create the server's folder");
    }
    dir_ = pattern;
    std::ofstream(dir_ / "routes.json") << routes.dump();
    std::ofstream(dir_ / "requests.log").close();
    process_ = std::make_unique<Subprocess>(Command{
        "python3", fs::path(HOTSPOT_TEST_SUPPORT) / "http_server.py", "--root", root.string(),
        "--routes", (dir_ / "routes.json").string(), "--log", (dir_ / "requests.log").string()});
    // The first line the child prints is its port number; no line within 20 seconds counts as a
    // failed start.
    const auto line = process_->read_line(std::chrono::seconds(20));
    if (!line) {
        throw std::runtime_error("The loopback HTTP server did not start");
    }
    port_ = std::stoi(*line);
}

HttpServer::~HttpServer() {
    // Goes before the removal below, as the running server logs into that folder.
    process_.reset();  // kills and reaps the server
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string HttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace hotspot::testing
