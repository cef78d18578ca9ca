#include "transfer/download.hpp"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "transfer/aria2_output.hpp"
#include "transfer/download_failure.hpp"
#include "transfer/http_client.hpp"
#include "transfer/locations.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::exception_ptr error(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
}

bool same_path(const fs::path& a, const fs::path& b) {
    return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
}

// What the downloader's output told us about the file it wrote.
struct Aria2Result {
    std::optional<fs::path> metalink_target;
    std::exception_ptr refused;        // a metalink naming a file outside the folder
    std::optional<std::string> cause;  // the last cause of a failure it printed
};

void read_output(Subprocess& child, Logger* logger, const fs::path& folder, Aria2Result& result) {
    const bool tty = logger->on_tty();
    while (const auto raw = child.read_line()) {
        const std::string line(trim(*raw));
        if (is_progress_summary(line)) {
            if (tty) {
                logger->flash(line + std::string(20, ' '));
            } else {
                const auto [done, total] = parse_progress_bytes(line);
                logger->ascii_progressbar(static_cast<double>(done), static_cast<double>(total));
            }
        }
        if (auto cause = parse_error_cause(line)) {
            result.cause = std::move(cause);
        }
        if (result.metalink_target || result.refused) {
            continue;
        }
        if (const auto reported = parse_completed_path(line)) {
            try {
                result.metalink_target = metalink_target(*reported, folder);
                logger->detail(
                    fmt::format(".. found metalink_target: {}", result.metalink_target->string()));
            } catch (const std::runtime_error&) {
                result.refused = std::current_exception();
            }
        }
    }
}

// Brings a metalink's file to the asked path, then describes the file there.
RequestedFile finish_download(const std::string& url, const fs::path& fpath, Logger* logger,
                              const std::optional<std::string>& checksum,
                              const std::optional<fs::path>& target,
                              std::chrono::milliseconds move_pause) {
    if (target && !same_path(*target, fpath)) {
        logger->detail(fmt::format(".. mv {} {}", target->string(), fpath.string()));
        std::this_thread::sleep_for(move_pause);
        move_file(*target, fpath);
    } else {
        logger->detail(fmt::format(".. not moving metalink_target: {} into {}",
                                   target ? target->string() : "None", fpath.string()));
    }
    // aria2c ends with 0 even when it refused the file a metalink named.
    std::error_code ec;
    if (!fs::is_regular_file(fpath, ec)) {
        return RequestedFile::from_failure(
            url, fpath, error(fmt::format("aria2c did not save {}", fpath.string())), checksum);
    }
    return RequestedFile::from_download(url, fpath,
                                        static_cast<std::int64_t>(fs::file_size(fpath)));
}

// Copies in large blocks, telling `progress` the bytes done about once a
// second and at the end.
template <typename Progress>
void copy_with_progress(const fs::path& source, const fs::path& target, Progress progress) {
    constexpr std::size_t kBlock = 4U << 20U;
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot open file", source,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw fs::filesystem_error("cannot create file", target,
                                   std::make_error_code(std::errc::io_error));
    }
    std::vector<char> block(kBlock);
    std::uint64_t done = 0;
    auto last_report = std::chrono::steady_clock::now();
    bool reported = false;  // a copy that takes under a second shows nothing
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !out.write(block.data(), static_cast<std::streamsize>(got))) {
            throw fs::filesystem_error("cannot write file", target,
                                       std::make_error_code(std::errc::io_error));
        }
        done += got;
        if (const auto now = std::chrono::steady_clock::now();
            now - last_report >= std::chrono::seconds(1)) {
            progress(done);
            last_report = now;
            reported = true;
        }
    }
    if (in.bad()) {
        throw fs::filesystem_error("cannot read file", source,
                                   std::make_error_code(std::errc::io_error));
    }
    if (!out.flush()) {
        throw fs::filesystem_error("cannot write file", target,
                                   std::make_error_code(std::errc::io_error));
    }
    if (reported) {
        progress(done);
    }
}

// A file on a local disk (a mirror carried on a USB disk) is copied, with
// the progress a download shows; the downloader speaks no file addresses.
RequestedFile copy_local_file(const std::string& url, const fs::path& source, const fs::path& fpath,
                              Logger* logger, const std::optional<std::string>& checksum) {
    std::error_code missing;
    if (!fs::exists(source, missing)) {
        return RequestedFile::from_failure(
            url, fpath,
            error(fmt::format("no such file {}. Check the path (a mirror carried on a disk: is "
                              "the disk mounted there?)",
                              source.string())),
            checksum);
    }
    try {
        const std::uint64_t total = fs::file_size(source);
        if (!logger->on_tty()) {
            logger->ascii_progressbar(0, static_cast<double>(total));
        }
        copy_with_progress(source, fpath, [&](std::uint64_t done) {
            if (logger->on_tty()) {
                logger->flash(fmt::format("[copy {}/{}]",
                                          human_readable_size(static_cast<double>(done)),
                                          human_readable_size(static_cast<double>(total))));
            } else {
                logger->ascii_progressbar(static_cast<double>(done), static_cast<double>(total));
            }
        });
        logger->std("");
        return RequestedFile::from_download(url, fpath, static_cast<std::int64_t>(total));
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(fpath, ignored);
        return RequestedFile::from_failure(
            url, fpath, error(fmt::format("Unable to copy {}: {}", source.string(), e.what())),
            checksum);
    }
}

}  // namespace

RequestedFile RequestedFile::from_download(std::string url, fs::path fpath,
                                           std::int64_t downloaded_size) {
    RequestedFile file(std::move(url), std::move(fpath));
    file.set(DOWNLOADED);
    file.downloaded_size = downloaded_size;
    return file;
}

RequestedFile RequestedFile::from_disk(std::string url, fs::path fpath,
                                       std::optional<std::string> checksum) {
    RequestedFile file(std::move(url), std::move(fpath));
    file.set(FOUND);
    file.checksum = std::move(checksum);
    return file;
}

RequestedFile RequestedFile::from_failure(std::string url, fs::path fpath,
                                          std::exception_ptr exception,
                                          std::optional<std::string> checksum) {
    RequestedFile file(std::move(url), std::move(fpath));
    file.set(FAILED);
    file.exception = std::move(exception);
    file.checksum = std::move(checksum);
    return file;
}

bool RequestedFile::present() const {
    std::error_code ec;
    return fs::exists(fpath, ec);
}

bool RequestedFile::verified() const {
    return present() && (!checksum || get_checksum(fpath) == *checksum);
}

std::string RequestedFile::error_message() const {
    if (!exception) {
        return "";
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

fs::path aria2c_program() {
    return settings().data_dir / (platform() == Platform::on_win32 ? "aria2c.exe" : "aria2c");
}

Command aria2c_command(const std::string& url, const fs::path& fpath, bool on_tty) {
    const fs::path& data_dir = settings().data_dir;
    const std::string fname = fpath.filename().string();
    Command cmd = {
        aria2c_program().string(),
        fmt::format("--dir={}", fpath.parent_path().string()),
        fmt::format("--out={}", fname),
        "--connect-timeout=60",
        "--max-file-not-found=5",
        "--max-tries=5",
        "--retry-wait=60",
        "--timeout=60",
        "--follow-metalink=mem",
        "--allow-overwrite=true",
        "--always-resume=false",
        "--max-resume-failure-tries=1",
        "--auto-file-renaming=false",
        "--download-result=full",
        "--log-level=error",
        "--console-log-level=error",
        "--summary-interval=1",
        fmt::format("--human-readable={}", on_tty ? "true" : "false"),
        fmt::format("--ca-certificate={}", (data_dir / "ca-certificates.crt").string()),
    };
    // A ZIP or an .xz is already compressed; asking for gzip could only get
    // it wrapped.
    if (!fname.ends_with("zip") && !fname.ends_with(".xz")) {
        cmd.emplace_back("--http-accept-gzip=true");
    }
    cmd.push_back(url);
    return cmd;
}

RequestedFile download_file(const std::string& url, const fs::path& fpath, Logger* logger,
                            const std::optional<std::string>& checksum, bool debug,
                            std::chrono::milliseconds move_pause) {
    // The address is aria2c's last argument: one that starts with a dash
    // would be read as an option.
    if (url.empty() || url.front() == '-') {
        return RequestedFile::from_failure(
            url, fpath, error(fmt::format("Not a download address: {}", redact_url(url))),
            checksum);
    }
    if (const auto source = local_file_of(url)) {
        return copy_local_file(url, *source, fpath, logger, checksum);
    }
    Command cmd = aria2c_command(url, fpath, logger->on_tty());
    SubprocessOptions options;
    options.stdout_mode = Output::capture;
    options.stderr_mode = Output::inherit;
    options.startup = startup_info_args();
    // The address may carry a password: the call is logged without it, and
    // only when asked for.
    Command shown = cmd;
    shown.back() = redact_url(url);
    std::optional<Subprocess> started;
    try {
        started.emplace(start_logged(cmd, options, debug ? logger : nullptr,
                                     fmt::format("{}", fmt::join(shown, " "))));
    } catch (const std::exception& e) {
        // A missing or broken downloader is a failed download, not a crash.
        return RequestedFile::from_failure(url, fpath, error(e.what()), checksum);
    }
    Subprocess& child = *started;

    if (!logger->on_tty()) {
        logger->ascii_progressbar(0, 100);
    }
    Aria2Result result;
    read_output(child, logger, fpath.parent_path(), result);

    std::optional<int> status = child.wait_for(std::chrono::seconds(2));
    if (!status) {
        child.terminate();
        status = child.wait();
    }
    logger->std("");

    if (*status != 0) {
        return RequestedFile::from_failure(
            url, fpath, error(download_failure_text(redact_url(url), *status, result.cause)),
            checksum);
    }
    if (result.refused) {
        return RequestedFile::from_failure(url, fpath, result.refused, checksum);
    }
    try {
        return finish_download(url, fpath, logger, checksum, result.metalink_target, move_pause);
    } catch (const fs::filesystem_error&) {
        return RequestedFile::from_failure(url, fpath, std::current_exception(), checksum);
    }
}

RequestedFile download_if_missing(const std::string& url, const fs::path& fpath, Logger* logger,
                                  const std::optional<std::string>& checksum) {
    std::error_code ec;
    const bool exists = fs::exists(fpath, ec);
    if (exists && checksum) {
        logger->std(fmt::format("calculating sum for {}...", fpath.string()), "");
        if (get_checksum(fpath) == *checksum) {
            logger->std("MATCH.");
            return RequestedFile::from_disk(url, fpath, checksum);
        }
        logger->std("MISMATCH.");
    } else if (exists) {
        // Alien content copied into the cache by the pipeline has no checksum.
        return RequestedFile::from_disk(url, fpath);
    }
    return download_file(url, fpath, logger, checksum, true);
}

fs::path get_cache(const fs::path& build_folder) {
    fs::path cache = build_folder / settings().cache_folder_name;
    fs::create_directories(cache);
    return cache;
}

namespace {

// One HEAD request; any failure to get a status below 400 is "unreachable".
bool head_succeeds(const std::string& url, const ProxyMap& proxies) {
    HttpRequest request;
    request.url = url;
    request.head = true;
    request.timeout = std::chrono::seconds(20);
    request.proxy = proxy_for(url, proxies);
    const HttpResponse answer = http_request(request);
    return answer.transferred() && answer.status > 0 && answer.status < 400;
}

}  // namespace

std::pair<bool, std::optional<std::string>> test_connection(const std::optional<ProxyMap>& proxies,
                                                            const std::string& http_url,
                                                            const std::string& https_url) {
    ProxyMap used;
    if (proxies && !proxies->empty()) {
        used = *proxies;
    } else if (proxies_loaded()) {
        used = get_proxies();
    }
    for (const auto& [label, url] :
         {std::pair{"HTTP", &http_url}, std::pair{"HTTPS", &https_url}}) {
        if (!head_succeeds(*url, used)) {
            return {false, std::string(label)};
        }
    }
    return {true, std::nullopt};
}

std::pair<bool, std::optional<std::string>> test_connection(
    const std::optional<ProxyMap>& proxies) {
    return test_connection(proxies, settings().http_proxy_test_url,
                           settings().https_proxy_test_url);
}

std::optional<std::string> http_get_text(const std::string& url) {
    return http_get(url).body;
}

HttpText http_get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.follow_redirects = true;
    request.proxy = preferred_proxy_for(url);
    HttpResponse answer = http_request(request);
    const std::string host = host_of(redact_url(url));
    switch (answer.failure) {
        case HttpResponse::Failure::none:
            break;
        case HttpResponse::Failure::not_started:
            return {std::nullopt, "the HTTP client could not start"};
        case HttpResponse::Failure::unresolved_host:
            return {std::nullopt,
                    fmt::format("the name {} does not resolve (no such host, or no name server "
                                "answers). Check the address, and this machine's network link",
                                host_name_of(redact_url(url)))};
        case HttpResponse::Failure::refused:
            return {std::nullopt,
                    fmt::format("{} refused the connection or cannot be reached. Check the "
                                "address, and that the server runs (a mirror: `quarn-hotspot "
                                "mirror serve`)",
                                host)};
        default:
            return {std::nullopt, fmt::format("{}: {}", host, answer.error)};
    }
    if (answer.status <= 0 || answer.status >= 400) {
        return {std::nullopt, http_status_failure_text(redact_url(url), answer.status)};
    }
    return {std::move(answer.body), ""};
}

}  // namespace hotspot
