/*
 * Settles which operating-system image to download and describes it as a ContentRecord.
 * resolve_os_image is the way in: it returns the shipped record, builds one from an image's
 * address, or walks the published list and picks an entry. The walk fetches a document, parses it
 * into entries and links, and queues the links until none are left. Entries are read leniently and
 * judged only once one is picked, so a malformed entry elsewhere in the list does not stop the
 * search. Failures to fetch or parse are std::runtime_error inside and reach the caller of
 * resolve_os_image as OsImageError, with advice for the user.
 */
#include "content/os_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "transfer/http_client.hpp"
#include "transfer/locations.hpp"
#include "util/preferences.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ends the messages about the list. image_address_record words its own advice, since it can name
// the file to download.
constexpr const char* kAdvice =
    "Download the image yourself and run: quarn-hotspot image --from FILE.img.xz";
// The list is a few hundred kilobytes; anything far larger is not it.
constexpr std::size_t kMaxBody = 32U << 20U;
// Compared with the number of distinct addresses met, which includes the starting one and those
// refused for their depth.
constexpr std::size_t kMaxDocuments = 100;
// Nested `subitems` deeper than this are not a list of images.
constexpr int kMaxNesting = 16;
// As the downloader's own limits: a minute to connect, a minute without data.
constexpr std::chrono::seconds kConnectTimeout{60};
constexpr std::chrono::seconds kStallTimeout{60};

// A fetch that failed, with the reason a person reads.
class FetchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One GET (or HEAD) of a web address: redirects followed over HTTP(S) only,
// the proxy of the preferences for its scheme (else libcurl's reading of the
// environment), the data folder's certificates where they are, as the
// downloader is given. Gives the body, or the Content-Length of a HEAD.
std::string request(const std::string& url, bool head, std::int64_t* length = nullptr) {
    HttpRequest ask;
    ask.url = url;
    ask.head = head;
    ask.follow_redirects = true;
    ask.max_redirects = 10;
    ask.web_only = true;
    ask.connect_timeout = kConnectTimeout;
    ask.stall_timeout = kStallTimeout;
    ask.accept_compression = true;
    ask.max_body = kMaxBody;
    ask.proxy = preferred_proxy_for(url);
    const fs::path certificates = settings().data_dir / "ca-certificates.crt";
    // With an error_code, `exists` gives false instead of throwing when the folder cannot be
    // examined; `certificates` then stays unset.
    std::error_code ec;
    if (fs::exists(certificates, ec)) {
        ask.certificates = certificates;
    }
    HttpResponse answer = http_request(ask);
    // The failure is looked at before the status, so that the message gives the transfer's own
    // reason where there is one.
    switch (answer.failure) {
        case HttpResponse::Failure::none:
            break;
        case HttpResponse::Failure::not_started:
            throw FetchError("unable to start an HTTP request");
        case HttpResponse::Failure::too_large:
            // The shift turns bytes back into MiB: 32 << 20 becomes 32 in the message.
            throw FetchError(fmt::format("the answer is larger than {} MiB", kMaxBody >> 20U));
        default:
            throw FetchError(!answer.error_detail.empty() ? answer.error_detail : answer.error);
    }
    // Redirects are followed already, so a 3xx status that still arrives here is a failure, just
    // as a 404 is.
    if (answer.status < 200 || answer.status >= 300) {
        throw FetchError(fmt::format("the server answered with status {}", answer.status));
    }
    // Written only after every check has passed: when this throws, the caller's variable keeps the
    // value it started with.
    if (length != nullptr) {
        *length = answer.content_length;
    }
    // `body` is a member of a local, which a plain return would copy, up to 32 MiB of it; hence
    // the explicit move.
    return std::move(answer.body);
}

// A document's text, from the web or from disk.
std::string fetch_text(const std::string& address) {
    if (is_web_location(address)) {
        return request(address, false);
    }
    // An address that local_file_of gives no path for is taken as a path itself.
    const auto path = local_file_of(address);
    std::ifstream in(path.value_or(fs::path(address)), std::ios::binary);
    if (!in) {
        throw FetchError("the file cannot be read");
    }
    std::ostringstream text;
    // An empty file inserts nothing and gives an empty string, which parse_os_list then reports as
    // invalid JSON.
    text << in.rdbuf();
    return text.str();
}

// An absent field and one of another type look the same to the caller: an empty string. No field
// of a listed entry can make the parsing throw.
std::string text_field(const json& item, const char* key) {
    const auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only numbers written as integers count: 1.5 and 1e9 are both floating-point to the parser and
// give nothing. An unsigned value beyond the signed range turns negative in the conversion, and
// os_image_record refuses a negative size.
std::optional<std::int64_t> whole_field(const json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

// Elements that are not strings are skipped one by one; the rest of the array is kept.
std::vector<std::string> text_list(const json& item, const char* key) {
    std::vector<std::string> values;
    const auto it = item.find(key);
    if (it != item.end() && it->is_array()) {
        for (const auto& value : *it) {
            if (value.is_string()) {
                values.push_back(value.get<std::string>());
            }
        }
    }
    return values;
}

// Copies the fields without judging them. The checks wait in os_image_record, so that one unfit
// entry does not cost the whole document.
OsEntry entry_of(const json& item) {
    OsEntry entry;
    entry.name = text_field(item, "name");
    entry.url = text_field(item, "url");
    entry.release_date = text_field(item, "release_date");
    entry.extract_size = whole_field(item, "extract_size");
    entry.extract_sha256 = text_field(item, "extract_sha256");
    entry.image_download_size = whole_field(item, "image_download_size");
    entry.image_download_sha256 = text_field(item, "image_download_sha256");
    entry.devices = text_list(item, "devices");
    entry.init_format = text_field(item, "init_format");
    entry.architecture = text_field(item, "architecture");
    return entry;
}

// Walks the categories depth first, which keeps entries and links in document order. The top level
// is nesting 0, so level 16 is still read and level 17 throws. The limit bounds the recursion on
// input from outside; the exception gives up the whole document, including the entries gathered so
// far.
void collect(const json& items, int nesting, OsListDocument& doc) {
    if (nesting > kMaxNesting) {
        throw std::runtime_error(
            fmt::format("its categories nest more than {} levels deep", kMaxNesting));
    }
    for (const auto& item : items) {
        if (!item.is_object()) {
            continue;
        }
        // The order of the cases matters: a `subitems` array wins over a `subitems_url`, and only
        // an item with neither is an image. An empty array therefore adds nothing, while a
        // `subitems` of another type falls through to the next cases.
        if (const auto sub = item.find("subitems"); sub != item.end() && sub->is_array()) {
            collect(*sub, nesting + 1, doc);
        } else if (const auto link = item.find("subitems_url");
                   link != item.end() && link->is_string()) {
            doc.links.push_back(link->get<std::string>());
        } else {
            doc.entries.push_back(entry_of(item));
        }
    }
}

// The address's file name: its last path segment, the query and fragment
// left out, percent-decoded (the name the server's file has).
std::string file_name_of(const std::string& url) {
    // The query goes first, as it may hold slashes of its own: "a/b.xz?c=d/e" must give "b.xz",
    // not "e". Without '?' or '#', find_first_of gives npos and the whole address is kept.
    std::string path = url.substr(0, url.find_first_of("?#"));
    // Without a slash, rfind gives npos, and npos + 1 wraps to 0: the whole text is the segment.
    // The split comes before the decoding, so "%2F" can put a slash into the name; unplain_name
    // catches that.
    std::string segment = path.substr(path.rfind('/') + 1);
    std::string name;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // The bounds test lets a '%' at the very end be examined; the cast is needed because
        // isxdigit is undefined for negative values.
        const auto hex = [&](std::size_t at) {
            return at < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[at]));
        };
        // A '%' without two hex digits after it is kept as it stands: "50%.xz" stays "50%.xz",
        // while "a%20b" becomes "a b". The two digits are checked here, so stoi cannot throw.
        if (segment[i] == '%' && hex(i + 1) && hex(i + 2)) {
            name.push_back(static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            name.push_back(segment[i]);
        }
    }
    return name;
}

// Upper-case digits are refused, not converted.
bool is_sha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_http_address(const std::string& url) {
    return (url.starts_with("http://") || url.starts_with("https://")) &&
           url.find("://") + 3 < url.size();
}

// Why the name cannot be a cache file's, or nothing when it can.
std::optional<std::string> unplain_name(const std::string& name) {
    // The case of an address that ends in a slash.
    if (name.empty()) {
        return "its address names no file";
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 names
    // would count as control characters.
    const bool control = std::any_of(name.begin(), name.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    // Two dots are refused anywhere in the name, so "a..b" fails as well as "..".
    if (control || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return fmt::format("its file name \"{}\" is not a plain file name", name);
    }
    return std::nullopt;
}

// The name tests are case-sensitive. The ending is tested on the decoded file name, so a query
// after it in the address does not matter.
bool is_current_lite(const OsEntry& entry) {
    return entry.architecture == "armhf" && entry.name.find("Lite") != std::string::npos &&
           entry.name.find("Legacy") == std::string::npos &&
           entry.url.find("oldstable") == std::string::npos &&
           file_name_of(entry.url).ends_with(".img.xz");
}

// Joins the failures into one sentence, each as its address and reason. Addresses pass through
// redact_url because the message is shown to the user.
std::string list_unreadable(const std::vector<OsListFailure>& failures) {
    std::vector<std::string> parts;
    parts.reserve(failures.size());
    for (const auto& failure : failures) {
        parts.push_back(fmt::format("({}): {}", redact_url(failure.address), failure.reason));
    }
    return fmt::format("Could not read Raspberry Pi's list of images {}. {}",
                       fmt::join(parts, "; "), kAdvice);
}

}  // namespace

// Sample of what it reads:
//   af2bdbe1aa9b6ec1e2ade1d694f41fc71a831d0268e9891562113d8a62add1bf
//   2025-12-04-raspios-trixie-armhf-lite.img.xz
std::optional<std::pair<std::string, std::string>> checksum_line(const std::string& text) {
    const auto lines = split_lines(text);
    const std::string line = lines.empty() ? "" : std::string(trim(lines.front()));
    // The shortest line that can pass has 64 digits, a separator and one more character. The
    // length is tested first, which keeps line[64] within the text.
    if (line.size() <= 65 || (line[64] != ' ' && line[64] != '\t')) {
        return std::nullopt;
    }
    std::string sum = line.substr(0, 64);
    // Starts after the first separator; trim removes the second space that sha256sum writes in
    // text mode.
    std::string name(trim(std::string_view(line).substr(65)));
    if (name.starts_with('*')) {
        name.erase(0, 1);
    }
    // The name is tested after the '*' is gone, so a line with a sum and a lone '*' is refused.
    if (!is_sha256(sum) || name.empty()) {
        return std::nullopt;
    }
    return std::pair{std::move(sum), std::move(name)};
}

OsListDocument parse_os_list(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        throw std::runtime_error(fmt::format("it is not valid JSON ({})", e.what()));
    }
    // Members are looked up in an object only; a document that is an array or a plain value fails
    // the test below with the same message as one without the key.
    const auto list = doc.is_object() ? doc.find("os_list") : doc.end();
    if (!doc.is_object() || list == doc.end() || !list->is_array()) {
        throw std::runtime_error("it has no \"os_list\" array");
    }
    OsListDocument parsed;
    collect(*list, 0, parsed);
    return parsed;
}

OsListWalk fetch_os_list(const std::string& address, int max_depth) {
    OsListWalk walk;
    // Addresses enter this set when first met, not when fetched, so documents that point at each
    // other cannot make the walk endless.
    std::set<std::string> seen{address};
    std::deque<std::pair<std::string, int>> queue{{address, 0}};
    while (!queue.empty()) {
        // A copy, not a reference: pop_front destroys the element, and `current` is still needed
        // to resolve the links.
        const auto [current, depth] = queue.front();
        queue.pop_front();
        OsListDocument doc;
        try {
            doc = parse_os_list(fetch_text(current));
        } catch (const std::exception& e) {
            // Links are queued at depth 1 or more, so depth 0 is the starting document alone.
            // Without it there is no list, hence the throw instead of a recorded failure.
            if (depth == 0) {
                throw OsImageError(list_unreadable({{current, e.what()}}));
            }
            walk.failures.push_back({current, e.what()});
            continue;
        }
        walk.entries.insert(walk.entries.end(), std::make_move_iterator(doc.entries.begin()),
                            std::make_move_iterator(doc.entries.end()));
        for (const auto& link : doc.links) {
            const std::string next = resolve_location(current, link);
            // Inserted before the limits are checked, so a refused address is reported once.
            // Nothing is lost by that: the queue goes level by level, so the first meeting is
            // already the shallowest.
            if (!seen.insert(next).second) {
                continue;
            }
            // With a max_depth of 3, a link found in a document at depth 2 is followed and one
            // found at depth 3 is recorded as a failure.
            if (depth + 1 > max_depth) {
                walk.failures.push_back(
                    {next, fmt::format("it lies more than {} links deep", max_depth)});
            } else if (seen.size() > kMaxDocuments) {
                walk.failures.push_back(
                    {next, fmt::format("the list has more than {} documents", kMaxDocuments)});
            } else {
                queue.emplace_back(next, depth + 1);
            }
        }
    }
    return walk;
}

std::optional<OsEntry> choose_os_entry(const std::vector<OsEntry>& entries,
                                       const std::optional<std::string>& wanted) {
    if (wanted && !wanted->empty()) {
        // The whole list is searched by name before any file name is looked at, so a match by name
        // wins even when it stands later in the list.
        for (const auto& entry : entries) {
            if (entry.name == *wanted) {
                return entry;
            }
        }
        for (const auto& entry : entries) {
            if (!entry.url.empty() && file_name_of(entry.url) == *wanted) {
                return entry;
            }
        }
        return std::nullopt;
    }
    // Dates are compared as text, which is calendar order for "YYYY-MM-DD"; "2025-12-04" is above
    // "2025-05-13". A missing date is empty and ranks below any other. The strict comparison keeps
    // the earlier entry on a tie.
    const OsEntry* newest = nullptr;
    for (const auto& entry : entries) {
        if (is_current_lite(entry) &&
            (newest == nullptr || entry.release_date > newest->release_date)) {
            newest = &entry;
        }
    }
    return newest != nullptr ? std::optional<OsEntry>(*newest) : std::nullopt;
}

ContentRecord os_image_record(const OsEntry& entry) {
    // Returns the exception instead of throwing it, so that `throw` stands at each check and the
    // flow is plain there.
    const auto refuse = [&](const std::string& reason) {
        return OsImageError(fmt::format("Refusing \"{}\" of Raspberry Pi's list of images: {}",
                                        entry.name, reason));
    };
    if (!is_http_address(entry.url)) {
        throw refuse(fmt::format("its address \"{}\" is not an http(s) address", entry.url));
    }
    const std::string name = file_name_of(entry.url);
    if (const auto reason = unplain_name(name)) {
        throw refuse(*reason);
    }
    if (!is_sha256(entry.image_download_sha256)) {
        throw refuse("its image_download_sha256 is not 64 lower-case hex digits");
    }
    // This checksum is optional: empty is accepted, but one that is present must be well formed.
    if (!entry.extract_sha256.empty() && !is_sha256(entry.extract_sha256)) {
        throw refuse("its extract_sha256 is not 64 lower-case hex digits");
    }
    // value_or folds a missing size into 0, so one test covers both cases. The record below
    // dereferences the two sizes on the strength of these tests.
    if (entry.image_download_size.value_or(0) <= 0) {
        throw refuse("its image_download_size is missing or not a positive whole number");
    }
    if (entry.extract_size.value_or(0) <= 0) {
        throw refuse("its extract_size is missing or not a positive whole number");
    }
    ContentRecord record;
    record.url = entry.url;
    record.name = name;
    record.checksum = entry.image_download_sha256;
    record.archive_size = *entry.image_download_size;
    record.expanded_size = static_cast<double>(*entry.extract_size);
    if (!entry.extract_sha256.empty()) {
        record.extract_sha256 = entry.extract_sha256;
    }
    return record;
}

ContentRecord image_address_record(const std::string& url) {
    // Worked out before the address is checked, because `fail` puts the name in its advice.
    const std::string name = file_name_of(url);
    // The suffix goes on the path, not after a query: "X.img.xz?a=1" gives "X.img.xz.sha256".
    const std::string sums = url.substr(0, url.find_first_of("?#")) + ".sha256";
    const auto fail = [&](const std::string& what) {
        return OsImageError(
            fmt::format("{}. Download {} yourself and run: quarn-hotspot image --from {}", what,
                        redact_url(url), name.empty() ? "FILE.img.xz" : name));
    };
    if (!is_http_address(url)) {
        throw fail(fmt::format("{} is not an http(s) address", redact_url(url)));
    }
    if (const auto reason = unplain_name(name)) {
        throw fail(fmt::format("Refusing the image {}: {}", redact_url(url), *reason));
    }
    std::string text;
    try {
        text = request(sums, false);
    } catch (const FetchError& e) {
        throw fail(fmt::format("Could not read the checksum file of the image ({}): {}",
                               redact_url(sums), e.what()));
    }
    const auto line = checksum_line(text);
    if (!line) {
        throw fail(fmt::format("The checksum file {} does not start with a SHA-256 and a name",
                               redact_url(sums)));
    }
    const auto& [sum, listed] = *line;
    // A sum listed for another file would only show as a mismatch after the whole download, so the
    // names are compared now.
    if (listed != name) {
        throw fail(fmt::format(R"(The checksum file {} is for "{}", not "{}")", redact_url(sums),
                               listed, name));
    }
    // Stays negative unless the request succeeds and fills it in; the test below refuses 0 as
    // well.
    std::int64_t size = -1;
    try {
        request(url, true, &size);
    } catch (const FetchError& e) {
        throw fail(
            fmt::format("Could not ask the size of the image ({}): {}", redact_url(url), e.what()));
    }
    if (size <= 0) {
        throw fail(fmt::format("The server gives no size for the image {}", redact_url(url)));
    }
    ContentRecord record;
    record.url = url;
    record.name = name;
    record.checksum = sum;
    record.archive_size = size;
    return record;
}

ContentRecord resolve_os_image(const ContentRecord& shipped, const std::string& os_list_url,
                               const std::optional<std::string>& wanted) {
    // An empty choice counts as none, so the tests below need to look only at whether `choice` is
    // set.
    const std::optional<std::string> choice =
        wanted && !wanted->empty() ? wanted : std::optional<std::string>();
    if (choice && is_web_location(*choice)) {
        return image_address_record(*choice);
    }
    // The order of these cases matters. A shipped record without a checksum is not returned even
    // when it is chosen by name; that choice goes on to the list.
    if (shipped.checksum && (!choice || *choice == shipped.name)) {
        return shipped;
    }
    if (!choice && file_name_of(shipped.url).ends_with(".img.xz")) {
        return image_address_record(shipped.url);
    }
    const OsListWalk walk = fetch_os_list(os_list_url);
    const auto entry = choose_os_entry(walk.entries, choice);
    if (!entry) {
        // Failed documents matter only when no entry was found: the image may have been in one of
        // them, so the message reports them instead of claiming that the list lacks it.
        if (!walk.failures.empty()) {
            throw OsImageError(list_unreadable(walk.failures));
        }
        throw OsImageError(
            fmt::format("Raspberry Pi's list of images ({}) has {}. {}", redact_url(os_list_url),
                        choice ? fmt::format("no image named \"{}\"", *choice)
                               : std::string("no 32-bit Lite image (armhf, .img.xz)"),
                        kAdvice));
    }
    // os_image_record gives only the reason for its refusal; the advice is added here.
    try {
        return os_image_record(*entry);
    } catch (const OsImageError& e) {
        throw OsImageError(fmt::format("{}. {}", e.what(), kAdvice));
    }
}

}  // namespace hotspot
