#include "mirror/mirror_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// Read size per provider call: large reads keep the per-call overhead (one
// pread, one send, the library's bookkeeping) small against the copying.
constexpr size_t kReadChunk = size_t{1} << 20;
// aria2c opens several connections per file and a LAN has several builders;
// an idle keep-alive connection holds a thread, so the library's default of
// eight would queue newcomers behind idle ones.
constexpr size_t kServingThreads = 64;
constexpr size_t kKeepAliveRequests = 100;
// A client whose disk is slow stops reading for a while; give it time before
// the connection is dropped (it would resume with a range anyway).
constexpr time_t kWriteTimeoutSeconds = 60;

// Body bytes sent for the request the current serving thread handles: the
// handler, the library's writing and its logger all run on that thread.
thread_local uint64_t t_body_bytes = 0;

bool unsafe_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") {
        return true;
    }
    return std::any_of(segment.begin(), segment.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '\\';
    });
}

bool is_within(const fs::path& folder, const fs::path& path) {
    const auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end() && p != path.end();
}

std::string content_type_for(const fs::path& file) {
    const auto extension = file.extension();
    if (extension == ".json") {
        return "application/json";
    }
    if (extension == ".yml" || extension == ".yaml") {
        return "text/yaml";
    }
    return "application/octet-stream";
}

// RFC 7231 date, spelled out here so that no locale can change it.
std::string http_date(std::time_t when) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A path as the request log shows it: a client's control characters must
// not forge log lines.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
    return out;
}

// The only socket option: SO_REUSEADDR lets a restarted server take its port
// back at once; the library's SO_REUSEPORT would instead let a second server
// share the port silently, each getting a part of the connections.
void server_socket_options(int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

uint16_t socket_port(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

// The library's stop() closes the listening socket, then waits for every
// connection to end on its own: a client that stopped reading would hold it
// for the whole write time-out. Shutting down the sockets of the connections
// accepted on `port` wakes their threads at once.
void shut_down_connections(int port) {
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
            fd == ::dirfd(dir)) {
            continue;
        }
        struct stat st {};
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
            socket_port(local) == port &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    ::closedir(dir);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// What a file's content provider keeps between its calls.
struct OpenFile {
    explicit OpenFile(int fd) : fd(fd) {}
    FileDescriptor fd;
    std::vector<char> buffer;
};

}  // namespace

MirrorFile find_mirror_file(const fs::path& folder, std::string_view request_path) {
    if (request_path.empty() || request_path.front() != '/') {
        return {{}, 403};
    }
    std::string_view rest = request_path.substr(1);
    fs::path relative;
    while (true) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        if (unsafe_segment(segment)) {
            // "/" and "files/" name folders: no listings, so nothing is there.
            const bool folder_name = segment.empty() && slash == std::string_view::npos;
            return {{}, folder_name ? 404 : 403};
        }
        relative /= segment;
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    std::error_code ec;
    const auto resolved = fs::canonical(folder / relative, ec);
    if (ec) {
        return {{}, 404};
    }
    if (!is_within(folder, resolved)) {
        return {{}, 403};
    }
    if (!fs::is_regular_file(resolved, ec)) {
        return {{}, 404};
    }
    return {resolved, 200};
}

std::optional<ByteRange> requested_range(std::string_view header, uint64_t size) {
    header = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    if (header.size() < unit.size() ||
        !std::equal(unit.begin(), unit.end(), header.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    const auto range_set = trimmed(header.substr(unit.size()));
    const auto dash = range_set.find('-');
    if (range_set.find(',') != std::string_view::npos || dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first_text = trimmed(range_set.substr(0, dash));
    const auto last_text = trimmed(range_set.substr(dash + 1));
    const ByteRange unsatisfiable{0, 0, false};
    if (first_text.empty()) {
        // A suffix: the file's last N bytes.
        const auto length = parse_number(last_text);
        if (!length) {
            return std::nullopt;
        }
        if (*length == 0 || size == 0) {
            return unsatisfiable;
        }
        return ByteRange{size - std::min(*length, size), size - 1};
    }
    const auto first = parse_number(first_text);
    const auto last =
        last_text.empty() ? std::optional<uint64_t>(UINT64_MAX) : parse_number(last_text);
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    if (*first >= size) {
        return unsatisfiable;
    }
    return ByteRange{*first, std::min(*last, size - 1)};
}

struct MirrorServer::Impl {
    void serve(const httplib::Request& req, httplib::Response& res) const;
    void log(const httplib::Request& req, const httplib::Response& res);

    fs::path folder;
    std::atomic<bool> stopping{false};
    httplib::Server server;
    RequestLog request_log;
    std::mutex log_mutex;
};

MirrorServer::MirrorServer(const fs::path& folder, const std::string& bind_address, int port,
                           RequestLog request_log)
    : impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    impl_->folder = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(impl_->folder)) {
        throw std::runtime_error(fmt::format("{} is not a folder", folder.string()));
    }
    impl_->request_log = std::move(request_log);
    auto& server = impl_->server;
    Impl* impl = impl_.get();
    server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
    server.set_socket_options(server_socket_options);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_write_timeout(kWriteTimeoutSeconds);
    server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        impl->serve(req, res);
    });
    const auto refuse_method = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "GET, HEAD");
    };
    server.Post(".*", refuse_method);
    server.Put(".*", refuse_method);
    server.Patch(".*", refuse_method);
    server.Delete(".*", refuse_method);
    server.Options(".*", refuse_method);
    server.set_logger(
        [impl](const httplib::Request& req, const httplib::Response& res) { impl->log(req, res); });

    errno = 0;
    if (port == 0) {
        port_ = server.bind_to_any_port(bind_address);
    } else if (server.bind_to_port(bind_address, port)) {
        port_ = port;
    } else {
        port_ = -1;
    }
    if (port_ < 0) {
        const int error = errno;
        throw std::runtime_error(
            fmt::format("Cannot listen on {} port {}{}", bind_address, port,
                        error != 0 ? fmt::format(": {}", std::strerror(error)) : std::string()));
    }
}

MirrorServer::~MirrorServer() {
    stop();
}

const fs::path& MirrorServer::folder() const {
    return impl_->folder;
}

void MirrorServer::run() {
    entered_ = true;
    if (!impl_->stopping) {
        impl_->server.listen_after_bind();
    }
    finished_ = true;
}

void MirrorServer::stop() {
    impl_->stopping = true;
    if (!entered_) {
        return;  // run() sees the flag and returns at once
    }
    // The library only stops a server that is listening: wait for run() to
    // get there (or to have ended).
    while (!finished_ && !impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!finished_) {
        impl_->server.stop();
        shut_down_connections(port_);
    }
}

void MirrorServer::Impl::serve(const httplib::Request& req, httplib::Response& res) const {
    t_body_bytes = 0;
    // The library applies the request's ranges to the content provider
    // without checking them against the file's size; the handler decides the
    // range itself and leaves the library at most that one, already valid.
    auto& ranges = const_cast<httplib::Ranges&>(req.ranges);
    ranges.clear();

    const auto found = find_mirror_file(folder, req.path);
    if (found.status != 200) {
        res.status = found.status;
        return;
    }
    const int fd = ::open(found.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        res.status = errno == EACCES ? 403 : 404;
        return;
    }
    auto file = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    const auto type = content_type_for(found.path);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Last-Modified", http_date(st.st_mtim.tv_sec));

    const auto range = req.has_header("Range")
                           ? requested_range(req.get_header_value("Range"), size)
                           : std::nullopt;
    if (range && !range->satisfiable) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    res.status = range ? 206 : 200;
    if (range) {
        ranges.emplace_back(static_cast<ssize_t>(range->first), static_cast<ssize_t>(range->last));
    }
    if (size == 0) {
        res.set_header("Content-Type", type);
        return;
    }
    res.set_content_provider(
        size, type, [this, file](size_t offset, size_t length, httplib::DataSink& sink) {
            if (stopping) {
                return false;
            }
            file->buffer.resize(kReadChunk);
            const auto n = ::pread(file->fd.get(), file->buffer.data(),
                                   std::min(length, kReadChunk), static_cast<off_t>(offset));
            if (n <= 0) {
                return false;  // the file shrank under us: end the connection
            }
            if (!sink.write(file->buffer.data(), static_cast<size_t>(n))) {
                return false;
            }
            t_body_bytes += static_cast<uint64_t>(n);
            return true;
        });
}

void MirrorServer::Impl::log(const httplib::Request& req, const httplib::Response& res) {
    if (!request_log) {
        return;
    }
    uint64_t bytes = 0;
    if (req.method != "HEAD") {
        bytes = res.content_provider_ ? t_body_bytes : res.body.size();
    }
    const auto line = fmt::format("{} {} {} {} {}", req.remote_addr, printable(req.method),
                                  printable(req.path), res.status, bytes);
    const std::lock_guard lock(log_mutex);
    request_log(line);
}

}  // namespace hotspot
