/*
 * Turns the JSON content list, the package catalogs and paths or URLs given by the user into
 * content records, and works out file lists, cache paths and space needs from them. The list is
 * loaded on first use under a mutex, and lookups hand out references into it. The category
 * functions pick records by key, package id or address, and get_all_contents_for runs those of a
 * collection and joins their results. The size functions build on that joined list: expanded sizes
 * feed the image size, which in turn feeds the building space. Missing keys and faulty entries are
 * reported by exceptions.
 */
#include "content/content.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "content/catalog.hpp"
#include "fmt/format.h"
#include "transfer/download.hpp"
#include "transfer/download_failure.hpp"
#include "transfer/http_client.hpp"
#include "transfer/locations.hpp"
#include "util/files.hpp"
#include "util/preferences.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// Every table ever loaded stays alive so references handed out stay valid.
std::mutex contents_mutex;
// A deque, because adding at its end leaves the tables already in it where they are; a vector
// could move them and break the references handed out.
std::deque<ContentTable> content_tables;  // guarded by contents_mutex
// Points into content_tables and is guarded by the same mutex. Null means that the next CONTENTS()
// call has to load a table.
const ContentTable* current_contents = nullptr;

// Compared with the end of the name, case included. A tar suffix has to be complete: "a.tar.gz"
// matches, "a.gz" does not.
constexpr std::array<const char*, 5> kArchiveSuffixes = {".zip", ".tar", ".tar.bz2", ".tar.gz",
                                                         ".tar.xz"};

// Treats an absent key and an explicit null alike, as no value. A value of the wrong type still
// throws, and parse_contents reports it with the entry's key.
template <typename T>
std::optional<T> optional_field(const nlohmann::ordered_json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) {
        return std::nullopt;
    }
    return it->get<T>();
}

// `resolved_later`: the entry may leave out its checksum (null or absent),
// and then its sizes, which are read at run time with the checksum.
ContentRecord parse_content_record(const nlohmann::ordered_json& entry, bool resolved_later) {
    ContentRecord record;
    record.url = entry.at("url").get<std::string>();
    record.name = entry.at("name").get<std::string>();
    // Outside the deferred case at() makes the checksum compulsory: a missing or null one throws
    // rather than leaving a record that cannot be verified.
    record.checksum = resolved_later ? optional_field<std::string>(entry, "checksum")
                                     : entry.at("checksum").get<std::string>();
    // Sizes may be left out only when the checksum is really missing, not merely because the entry
    // is allowed to omit it. A size that is present is still checked, so a null size is refused
    // even then.
    const bool sizes_later = !record.checksum;
    if (!sizes_later || entry.contains("archive_size")) {
        const auto& archive_size = entry.at("archive_size");
        // Checked by hand because get<std::int64_t>() would silently cut a fraction: 10.7 would
        // become 10, and content_is_cached compares this size exactly.
        if (!archive_size.is_number_integer()) {
            throw std::invalid_argument("`archive_size` must be a whole number of bytes");
        }
        record.archive_size = archive_size.get<std::int64_t>();
    }
    if (!sizes_later || entry.contains("expanded_size")) {
        const auto& expanded_size = entry.at("expanded_size");
        // Fractions are allowed here, unlike in archive_size, since this figure only enters
        // estimates held as doubles.
        if (!expanded_size.is_number()) {
            throw std::invalid_argument("`expanded_size` must be a number of bytes");
        }
        record.expanded_size = expanded_size.get<double>();
    }
    record.copied_on_destination =
        optional_field<bool>(entry, "copied_on_destination").value_or(false);
    record.folder_name = optional_field<std::string>(entry, "folder_name");
    record.root_partition_size = optional_field<std::int64_t>(entry, "root_partition_size");
    record.kernel_version = optional_field<std::string>(entry, "kernel_version");
    record.extract_sha256 = optional_field<std::string>(entry, "extract_sha256");
    return record;
}

// Builds the record of a file that is not in the content list. It gets no checksum, so
// content_is_cached can accept such a file only when no checksum test is asked for.
ContentRecord alien_record(std::string url, std::string name, std::int64_t size) {
    ContentRecord record;
    record.url = std::move(url);
    // An archive is reckoned to grow by a fifth: 1000 bytes of "a.zip" count as 1200, while
    // "a.pdf" stays at 1000. This has to come before the name is moved into the record, as
    // isarchive still reads it.
    record.expanded_size =
        isarchive(name) ? static_cast<double>(size) * 1.2 : static_cast<double>(size);
    record.name = std::move(name);
    record.archive_size = size;
    return record;
}

// Content-Length of a HEAD answer, redirects not followed: a 3xx answer is
// not the file, so it is an error rather than a size.
std::int64_t head_content_length(const std::string& url) {
    // The checks below go from the outside in: request started, answer received, status in the
    // 200s, length given. The later fields mean something only once the earlier checks have
    // passed. Messages carry the address through redact_url.
    HttpRequest request;
    request.url = url;
    request.head = true;
    request.web_only = true;
    const HttpResponse answer = http_request(request);
    if (answer.failure == HttpResponse::Failure::not_started) {
        throw std::runtime_error("Unable to start an HTTP request");
    }
    if (!answer.transferred()) {
        throw std::runtime_error(
            fmt::format("HEAD request to {} failed: {}", redact_url(url), answer.error));
    }
    if (answer.status < 200 || answer.status >= 300) {
        throw std::runtime_error(fmt::format("HEAD request to {} answered with status {}",
                                             redact_url(url), answer.status));
    }
    // A negative length stands for a missing header. A length of 0 passes here and is refused by
    // get_remote_content.
    if (answer.content_length < 0) {
        throw std::runtime_error(
            fmt::format("HEAD answer from {} has no Content-Length", redact_url(url)));
    }
    return answer.content_length;
}

// The package content record, or nothing when the package lacks a field
// the record needs.
std::optional<ContentRecord> package_record(const YAML::Node& package,
                                            const std::string& package_id) {
    if (!package.IsMap()) {
        return std::nullopt;
    }
    // The package is read through const nodes, so looking up a missing key does not insert it into
    // the shared catalog document.
    const YAML::Node url = package["url"];
    const YAML::Node sha256sum = package["sha256sum"];
    const YAML::Node size_node = package["size"];
    const YAML::Node type = package["type"];
    // A missing key gives an invalid node: only IsDefined() may be asked.
    const auto scalar = [](const YAML::Node& node) { return node.IsDefined() && node.IsScalar(); };
    std::int64_t size = 0;
    if (!scalar(url) || !scalar(sha256sum) || !scalar(type) || !scalar(size_node) ||
        !YAML::convert<std::int64_t>::decode(size_node, size)) {
        return std::nullopt;
    }
    // Writes into the cached catalog record and takes the catalogs mutex to do so. find_packages
    // has released that mutex by the time it returns; calling this while holding it would
    // deadlock.
    store_ext_and_langid(package, package_id);
    const std::string ext = package_extension(package);
    ContentRecord record;
    record.url = url.Scalar();
    // The file is named after the language id, or after the package id when there is none: "abc"
    // of type "zim" gives "abc.zim", and other types give "abc.zip".
    record.name = fmt::format("{}.{}", effective_langid(package, package_id), ext);
    record.checksum = sha256sum.Scalar();
    record.archive_size = size;
    // A zim file is counted at its own size; a zip is reckoned to grow by a tenth, so 1000 bytes
    // count as 1100.
    record.expanded_size =
        ext == "zim" ? static_cast<double>(size) : static_cast<double>(size) * 1.1;
    return record;
}

// Copies the records in the order of the keys. A key absent from the content list throws
// std::out_of_range from get_content.
std::vector<ContentRecord> contents_of(std::initializer_list<std::string> keys) {
    std::vector<ContentRecord> records;
    for (const auto& key : keys) {
        records.push_back(get_content(key));
    }
    return records;
}

// Joins the prefix and each language to form the key: "wikifundi_langpack_" and "fr" look up
// "wikifundi_langpack_fr". A language without an entry throws instead of being skipped.
std::vector<ContentRecord> per_language(const std::string& prefix,
                                        const std::vector<std::string>& languages) {
    std::vector<ContentRecord> records;
    records.reserve(languages.size());
    for (const auto& lang : languages) {
        records.push_back(get_content(prefix + lang));
    }
    return records;
}

// Content copied on the destination counts twice: 300 expanded bytes add 600 to the total.
double expanded_total(const Collection& collection, Logger* logger) {
    double total = 0;
    for (const auto& content : get_all_contents_for(collection, logger)) {
        total += content.copied_on_destination ? 2 * content.expanded_size : content.expanded_size;
    }
    return total;
}

}  // namespace

namespace {

// Reads a content list's text; `name` is how errors name it and `base` the
// location its relative addresses are taken from.
ContentTable parse_contents(const std::string& text, const std::string& name,
                            const std::string& base) {
    // The ordered variant keeps the keys as the file lists them, so the table has the file's order
    // too.
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(
            fmt::format("The content file {} is not valid JSON: {}", name, e.what()));
    }
    if (!doc.is_object()) {
        throw std::runtime_error(fmt::format("The content file {} must hold a JSON object", name));
    }
    ContentTable table;
    // One faulty entry rejects the whole list. The inner exception is wrapped so that the message
    // names both the list and the key.
    for (const auto& [key, entry] : doc.items()) {
        try {
            // The plain operating-system image is looked up at run time
            // (content/os_list) unless the list names a concrete file.
            ContentRecord record = parse_content_record(entry, key == "raspbian_image");
            // Makes the address absolute while the list's own location is still known; the table
            // does not keep that location.
            record.url = resolve_location(base, record.url);
            table.emplace_back(key, std::move(record));
        } catch (const std::exception& e) {
            throw std::runtime_error(fmt::format("The content file {} has a faulty entry `{}`: {}",
                                                 name, key, e.what()));
        }
    }
    return table;
}

}  // namespace

// The path serves twice: as the name in error messages and as the base for relative addresses in
// the list.
ContentTable load_contents(const fs::path& content_file) {
    std::ifstream in(content_file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        throw std::runtime_error(
            fmt::format("Unable to read the content file {}: {}", content_file.string(),
                        fs::exists(content_file, ec) ? std::strerror(errno) : "no such file"));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_contents(text.str(), content_file.string(), content_file.string());
}

// Takes a web address or a local location. Failure to obtain the list is rethrown with a hint
// about mirrors, and for a local location so are errors in its content.
ContentTable load_contents_from(const std::string& location) {
    if (!is_web_location(location)) {
        try {
            return load_contents(*local_file_of(location));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(
                fmt::format("{}. Check the contents_url setting, {}", e.what(), MIRROR_HINT));
        }
    }
    const auto got = http_get(location);
    if (!got.body) {
        throw std::runtime_error(fmt::format("Unable to download the content file {}: {}; {}",
                                             redact_url(location), got.failure, MIRROR_HINT));
    }
    // Errors show the redacted address, but relative addresses need the full one as their base.
    return parse_contents(*got.body, redact_url(location), location);
}

// The mutex is held during the load, so callers arriving meanwhile wait and share the result. If
// loading throws, the pointer stays null and the next call tries again.
const ContentTable& CONTENTS() {
    std::lock_guard lock(contents_mutex);
    if (current_contents == nullptr) {
        // A non-empty contents_url takes precedence over content_file.
        const std::string& location = settings().contents_url;
        current_contents =
            &content_tables.emplace_back(location.empty() ? load_contents(settings().content_file)
                                                          : load_contents_from(location));
    }
    return *current_contents;
}

// Only forgets the current table; the next CONTENTS() call reads the settings and loads again.
// References into the old table remain usable but keep showing the old values.
void reload_contents() {
    std::lock_guard lock(contents_mutex);
    current_contents = nullptr;
}

// Loads before taking the lock, so a file that cannot be read or parsed throws and leaves the
// current table in use.
void use_content_file(const fs::path& content_file) {
    ContentTable table = load_contents(content_file);
    std::lock_guard lock(contents_mutex);
    current_contents = &content_tables.emplace_back(std::move(table));
}

// Searches the table from its start. The returned reference outlives a later reload, because old
// tables are kept.
const ContentRecord& get_content(const std::string& key) {
    const auto& contents = CONTENTS();
    const auto it = std::find_if(contents.begin(), contents.end(),
                                 [&](const auto& entry) { return entry.first == key; });
    if (it == contents.end()) {
        throw std::out_of_range(fmt::format("requested content `{}` is not in CONTENTS", key));
    }
    return it->second;
}

// Looks at the prefix alone, which covers both "http:" and "https:" addresses.
bool isremote(const std::string& path_or_url) {
    return path_or_url.starts_with("http");
}

bool isarchive(const std::string& path) {
    return std::any_of(kArchiveSuffixes.begin(), kArchiveSuffixes.end(),
                       [&](const char* suffix) { return path.ends_with(suffix); });
}

ContentRecord get_alien_content(const std::string& path_or_url) {
    return isremote(path_or_url) ? get_remote_content(path_or_url) : get_local_content(path_or_url);
}

ContentRecord get_local_content(const std::string& path) {
    const fs::path fpath(path);
    std::error_code ec;
    if (!fs::exists(fpath, ec)) {
        throw fs::filesystem_error("Supplied file not found", fpath,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // An empty file is refused here, before a record for it can reach the size sums or the
    // download.
    const auto size = static_cast<std::int64_t>(fs::file_size(fpath));
    if (size == 0) {
        throw std::runtime_error(fmt::format("Refusing {}: its size is 0", path));
    }
    return alien_record("file://" + path, fpath.filename().string(), size);
}

ContentRecord get_remote_content(const std::string& url) {
    const std::int64_t size = head_content_length(url);
    if (size == 0) {
        throw std::runtime_error(fmt::format("Refusing {}: its size is 0", redact_url(url)));
    }
    // The name is what follows the last slash: ".../files/a.zip" gives "a.zip". An address ending
    // in a slash gives an empty name, which get_content_cache later refuses.
    return alien_record(url, url.substr(url.rfind('/') + 1), size);
}

// Gives nothing both for an id no catalog holds and when the catalogs could not be fetched, since
// find_packages returns an empty list in either case.
std::optional<ContentRecord> get_package_content(Logger* logger, const std::string& package_id) {
    // The first catalog that can build the record serves it.
    for (const auto& package : find_packages(logger, package_id)) {
        if (auto record = package_record(package, package_id)) {
            return record;
        }
    }
    return std::nullopt;
}

// A missing or empty path means there is nothing to add. A remote path costs a HEAD request on
// each call.
std::vector<ContentRecord> get_edupi_contents(const CategoryArgs& args, Logger*) {
    if (args.resources_path && !args.resources_path->empty()) {
        return {get_alien_content(*args.resources_path)};
    }
    return {};
}

std::vector<ContentRecord> get_nomad_contents(const CategoryArgs&, Logger*) {
    return contents_of({"nomad_zip"});
}

std::vector<ContentRecord> get_mathews_contents(const CategoryArgs&, Logger*) {
    return contents_of({"mathews_apk"});
}

std::vector<ContentRecord> get_africatik_contents(const CategoryArgs&, Logger*) {
    return contents_of({"africatik_all"});
}

// Ids for which no record can be built are left out without an error, so the result may be shorter
// than the list of chosen packages.
std::vector<ContentRecord> get_packages_contents(const CategoryArgs& args, Logger* logger) {
    std::vector<ContentRecord> records;
    for (const auto& package_id : args.packages) {
        if (auto record = get_package_content(logger, package_id)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

// All language packs come before all videos: for "fr" and "en" the order is pack fr, pack en,
// videos fr, videos en.
std::vector<ContentRecord> get_kalite_contents(const CategoryArgs& args, Logger*) {
    auto records = per_language("kalite_langpack_", args.languages);
    auto videos = per_language("kalite_videos_", args.languages);
    records.insert(records.end(), videos.begin(), videos.end());
    return records;
}

std::vector<ContentRecord> get_wikifundi_contents(const CategoryArgs& args, Logger*) {
    return per_language("wikifundi_langpack_", args.languages);
}

// The common content comes first and is listed even when no language is chosen.
std::vector<ContentRecord> get_aflatoun_contents(const CategoryArgs& args, Logger*) {
    auto records = contents_of({"aflatoun_content"});
    auto packs = per_language("aflatoun_langpack_", args.languages);
    records.insert(records.end(), packs.begin(), packs.end());
    return records;
}

// Keeps the collection's order and does not merge duplicates. Nothing is remembered between calls:
// each one runs the categories' listing functions again, with whatever requests they make.
std::vector<ContentRecord> get_all_contents_for(const Collection& collection, Logger* logger) {
    std::vector<ContentRecord> all;
    for (const auto& category : collection) {
        auto records = category.contents(category.args, logger);
        all.insert(all.end(), std::make_move_iterator(records.begin()),
                   std::make_move_iterator(records.end()));
    }
    return all;
}

fs::path get_content_cache(const ContentRecord& content, const fs::path& folder,
                           bool is_cache_folder) {
    // The name must stay inside the folder it is joined to. "a/b.zip" fails because its filename
    // part is only "b.zip"; "." and ".." equal their own filename part and so need their own
    // tests.
    const fs::path name(content.name);
    if (content.name.empty() || name.has_root_path() || name != name.filename() || name == "." ||
        name == "..") {
        throw std::invalid_argument(
            fmt::format("Refusing content file name \"{}\": not a plain file name", content.name));
    }
    return (is_cache_folder ? folder : get_cache(folder)) / name;
}

RequestedFile download_content(const ContentRecord& content, Logger* logger,
                               const fs::path& build_folder) {
    // The target path is worked out before the download begins, so a refused name throws without
    // anything being fetched.
    return download_if_missing(content.url, get_content_cache(content, build_folder), logger,
                               content.checksum);
}

// Runs the cheap tests first and hashes the file only if its size matches. With check_sum set, a
// record without a checksum never counts as cached. File system errors in the first two tests give
// false rather than an exception.
bool content_is_cached(const ContentRecord& content, const fs::path& cache_folder, bool check_sum) {
    const fs::path fpath = cache_folder / content.name;
    std::error_code ec;
    if (!fs::is_regular_file(fpath, ec)) {
        return false;
    }
    const auto size = fs::file_size(fpath, ec);
    if (ec || static_cast<std::int64_t>(size) != content.archive_size) {
        return false;
    }
    return !check_sum || (content.checksum && get_checksum(fpath) == *content.checksum);
}

double get_collection_download_size(const Collection& collection, Logger* logger) {
    double total = 0;
    for (const auto& content : get_all_contents_for(collection, logger)) {
        total += static_cast<double>(content.archive_size);
    }
    return total;
}

double get_collection_download_size_using_cache(const Collection& collection,
                                                const fs::path& cache_folder, Logger* logger) {
    double total = 0;
    for (const auto& content : get_all_contents_for(collection, logger)) {
        // A file whose size differs from the record, such as a partial one, counts in full, not
        // just for its missing part.
        if (!content_is_cached(content, cache_folder)) {
            total += static_cast<double>(content.archive_size);
        }
    }
    return total;
}

double get_expanded_size(const Collection& collection, Logger* logger, bool add_margin) {
    const double total = expanded_total(collection, logger);
    // The margin is 2% but at least 512 MB. The rate takes over above 25,600 MB: 10,000 MB gets
    // 512 MB, and 50,000 MB gets 1,000 MB.
    const double margin =
        add_margin ? std::max(512 * static_cast<double>(ONE_MB), total * 0.02) : 0;
    return total + margin;
}

// Adds up the master image's root partition, the expanded content and a fixed 256 MB, then the
// hardware margin on that sum. The partition size is optional in the content list but compulsory
// here, hence the exception.
double get_required_image_size(const Collection& collection, Logger* logger) {
    const auto& root_size = get_content("hotspot_master_image").root_partition_size;
    if (!root_size) {
        throw std::runtime_error("hotspot_master_image has no root_partition_size");
    }
    const double total = static_cast<double>(*root_size) + get_expanded_size(collection, logger) +
                         256 * static_cast<double>(ONE_MB);
    // The margin's rate depends on whether the size passes a threshold:
    // round up so a fraction above it counts as above.
    return total + get_hardware_margin(static_cast<std::uint64_t>(std::ceil(total)));
}

double get_required_building_space(const Collection& collection, const fs::path& cache_folder,
                                   Logger* logger, std::optional<double> image_size) {
    // Not value_or(): the required image size costs HEAD requests for a
    // remote EduPi resource.
    const double image = image_size ? *image_size : get_required_image_size(collection, logger);
    // The master image's archive, the image being built and the files still to be downloaded are
    // counted together.
    const double total = static_cast<double>(get_content("hotspot_master_image").archive_size) +
                         image +
                         get_collection_download_size_using_cache(collection, cache_folder, logger);
    // The margin is 20% but at most 2 GiB, a cap reached at 10 GiB: 5 GiB gets 1 GiB, and 20 GiB
    // gets 2 GiB.
    const double margin = std::min(2 * static_cast<double>(ONE_GiB), total * 0.2);
    return total + margin;
}

}  // namespace hotspot
