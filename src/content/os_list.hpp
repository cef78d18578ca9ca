#pragma once

// The plain operating-system image that master creation starts from, found
// at run time: in Raspberry Pi's published list of its images (the
// `os_list_url` setting), or from the checksum file published beside an
// image's address. The content list names the image by a real address and
// carries no checksum of its own, so nothing made up is ever downloaded.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "content/content_record.hpp"

namespace hotspot {

// Why no image could be had; the message says what to do instead.
class OsImageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One operating system of the list. A field the entry lacks, or gives with
// another type, is empty (or absent).
struct OsEntry {
    std::string name;
    std::string url;
    std::string release_date;  // "YYYY-MM-DD"
    std::optional<std::int64_t> extract_size;
    std::string extract_sha256;  // of the decompressed image
    std::optional<std::int64_t> image_download_size;
    std::string image_download_sha256;  // of the downloaded file
    std::vector<std::string> devices;   // "pi4-32bit", "pi5-64bit", ...
    std::string init_format;            // "systemd", "cloudinit-rpi", ...
    std::string architecture;           // "armhf" or "armv8"
};

// One document of the list: its operating systems, those of nested
// categories included, and the addresses of the documents its other
// categories point at (`subitems_url`), in document order.
struct OsListDocument {
    std::vector<OsEntry> entries;
    std::vector<std::string> links;
};

// Parses a document's text. Throws std::runtime_error when it is not JSON or
// has no `os_list` array; entries that are not objects are left out.
OsListDocument parse_os_list(const std::string& text);

// A document of the list that could not be read, and why.
struct OsListFailure {
    std::string address;
    std::string reason;
};

// Every operating system of the list at `address` and of the documents its
// categories point at, each document fetched once, `max_depth` levels of
// links deep at most. A document that cannot be fetched or parsed (or lies
// deeper) is listed in `failures`; the walk goes on without it.
struct OsListWalk {
    std::vector<OsEntry> entries;
    std::vector<OsListFailure> failures;
};
inline constexpr int OS_LIST_MAX_DEPTH = 3;

// Throws OsImageError when the document at `address` itself cannot be read.
// A web address is fetched over HTTP(S): redirects followed, the proxy
// settings used, a time limit on connecting and on a stalled transfer; a
// path or file address is read from disk.
OsListWalk fetch_os_list(const std::string& address, int max_depth = OS_LIST_MAX_DEPTH);

// `wanted` absent: the newest entry (by release_date; the earlier in the
// list on a tie) with architecture "armhf", "Lite" in its name and an
// address ending ".img.xz", legacy releases (a name with "Legacy", an
// address under an "oldstable" folder) left out. `wanted` given: the first
// entry whose name is exactly `wanted`, or whose address's file name is.
// Nothing when no entry fits.
std::optional<OsEntry> choose_os_entry(const std::vector<OsEntry>& entries,
                                       const std::optional<std::string>& wanted);

// The entry's download as a content record: its address, the address's file
// name, image_download_sha256 and image_download_size, extract_size as the
// expanded size, extract_sha256. Throws OsImageError naming the entry when
// it is unfit: an address that is not http(s), a file name that is not a
// plain one (it names the cache file), a checksum that is not 64 lower-case
// hex digits, a size that is missing or not positive.
ContentRecord os_image_record(const OsEntry& entry);

// The SHA-256 and the file name of a checksum file's first line, as
// sha256sum writes it ("<sum>  <name>", '*' before a name hashed in binary
// mode); nothing when it holds no such line.
std::optional<std::pair<std::string, std::string>> checksum_line(const std::string& text);

// The record of an image at `url` (https://.../X.img.xz): its checksum from
// the file beside it (`url` + ".sha256", "<hex>  X.img.xz", whose name must
// be X.img.xz), its size from a HEAD request; its expanded size is not known
// before the download (0) and it has no extract_sha256. Throws OsImageError.
ContentRecord image_address_record(const std::string& url);

// The record master creation downloads the plain image from. `shipped` is
// the content list's "raspbian_image" record, `wanted` the user's choice.
// - A `wanted` web address: image_address_record of it.
// - A `shipped` record with a checksum (a mirror's, or one made concrete),
//   when `wanted` is absent or is its name: `shipped` unchanged, no lookup.
// - A `shipped` address ending ".img.xz" with no checksum, `wanted` absent:
//   image_address_record of it.
// - Otherwise the list at `os_list_url` is read and choose_os_entry picks
//   the entry, made a record by os_image_record.
// Throws OsImageError whose message names what could not be read and tells
// the user to download the image and give it with `image --from`.
ContentRecord resolve_os_image(const ContentRecord& shipped, const std::string& os_list_url,
                               const std::optional<std::string>& wanted);

}  // namespace hotspot
