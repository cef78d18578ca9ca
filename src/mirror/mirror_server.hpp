#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hotspot {

// The regular file below a mirror folder that a (decoded) request path
// names, with status 200; or an empty path with 403 for a path that is
// unsafe (`..` or `.` segments, empty segments and so absolute paths,
// back-slashes, control characters, a link resolving outside the folder) or
// 404 for one that names nothing served (missing, a folder, not a regular
// file). `folder` must be canonical.
struct MirrorFile {
    std::filesystem::path path;
    int status = 404;
};
MirrorFile find_mirror_file(const std::filesystem::path& folder, std::string_view request_path);

// The part of a file of `size` bytes that a Range header asks for, as its
// first and last byte. nullopt for the whole file (a header this server
// ignores: several ranges, another unit, bad syntax); not satisfiable when
// no byte of the file is in it (416).
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool satisfiable = true;
};
std::optional<ByteRange> requested_range(std::string_view header, uint64_t size);

// A static HTTP server of one mirror folder: GET and HEAD of the files below
// it, single byte ranges, several clients at once. It binds at construction
// (port 0: any free port, read it back with port()), serves in run() until
// stop(), which any thread may call, even before run().
class MirrorServer {
  public:
    // One line per request (method, path, status, body bytes sent), called
    // from the serving threads, one call at a time.
    using RequestLog = std::function<void(const std::string& line)>;

    MirrorServer(const std::filesystem::path& folder, const std::string& bind_address, int port,
                 RequestLog request_log = {});
    ~MirrorServer();
    MirrorServer(const MirrorServer&) = delete;
    MirrorServer& operator=(const MirrorServer&) = delete;

    int port() const { return port_; }
    const std::filesystem::path& folder() const;

    void run();
    void stop();

  private:
    struct Impl;

    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<bool> entered_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace hotspot
