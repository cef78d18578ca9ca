#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// File and folder helpers shared by the pipeline, the downloads, the cache
// tool and the configuration file. Unless said otherwise, file-system failures
// raise std::filesystem::filesystem_error (or std::system_error) naming the path.
namespace hotspot {

// NOLINTBEGIN(readability-identifier-naming): constants keep their shared names.
// Checksums read the file this much at a time, never whole.
inline constexpr std::size_t CHECKSUM_CHUNK_SIZE = 8388608;

// Characters no file name on the exFAT data partition may hold.
inline constexpr std::string_view EXFAT_FORBIDDEN_CHARS = "/\\:*?\"<>|";
// NOLINTEND(readability-identifier-naming)

// Free bytes on the volume that holds `folder`: what unprivileged users may
// use on POSIX hosts, the volume's whole free space on Windows (0 when the
// Windows call fails).
std::uint64_t get_free_space_in_dir(const std::filesystem::path& folder);

// Lower-case hexadecimal SHA-256 digest of the file's content.
std::string get_checksum(const std::filesystem::path& fpath);

// The same on the calling thread alone, through one 1 MiB buffer: for
// callers that hash several files at once, a file per core, where a reader
// thread would only compete for the cores and double the memory.
std::string get_checksum_on_this_thread(const std::filesystem::path& fpath);

// A new, uniquely named folder inside `folder` (created with its parents when
// missing) that only the current user may access. The caller removes it.
std::filesystem::path get_temp_folder(const std::filesystem::path& folder);

// `path` relative to the current working folder ("." for the folder itself);
// the absolute path when there is no relative one (another Windows drive).
std::optional<std::filesystem::path> relpathto(const std::optional<std::filesystem::path>& path);

// Moves a file, replacing `to`; across file systems it copies then removes
// the source, which a plain rename cannot do.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's bytes as standard Base64 with padding and no line breaks.
std::string b64encode(const std::filesystem::path& fpath);

// Decodes `data` into a file named after the last component of `fname` inside
// `to` (any folder part of `fname` is dropped) and returns its path. Text that
// is not valid Base64 raises std::invalid_argument and writes nothing.
std::filesystem::path b64decode(std::string_view fname, std::string_view data,
                                const std::filesystem::path& to);

// True when `fname` holds none of EXFAT_FORBIDDEN_CHARS.
bool exfat_fnames_filter(std::string_view fname);

// Whether every member name of a ZIP archive can be written on exFAT, with
// each offending name component once, in archive order. Never throws: a
// failure gives false and a single entry holding its text.
std::pair<bool, std::vector<std::string>> ensure_zip_exfat_compatible(
    const std::filesystem::path& fpath);

// Total size of the files below `folder`. Links count as what they point to;
// a folder reached twice (through links) counts once, which also ends loops.
std::uint64_t get_folder_size(const std::filesystem::path& folder);

}  // namespace hotspot
