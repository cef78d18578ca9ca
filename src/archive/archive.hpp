#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

class PendingFile;

// A member that would be written outside the destination folder (absolute
// path, ".." component, link pointing outside, or written through a link).
// Nothing of the archive is extracted then.
class UnsafeArchiveMember : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Extracts the one member `src_fname` of a ZIP file under `build_folder`
// (keeping its folders), then moves it to `dest_fpath` when given. Returns
// where the file ends up. The member is streamed, never held whole, and only
// appears under its name once its CRC has been checked.
std::filesystem::path unzip_file(const std::filesystem::path& archive_fpath,
                                 const std::string& src_fname,
                                 const std::filesystem::path& build_folder,
                                 const std::optional<std::filesystem::path>& dest_fpath = {});

// A ZIP file's members as its central directory records them. Raises
// std::runtime_error when the file is no ZIP.
struct ZipMemberInfo {
    std::string name;
    std::uint64_t size = 0;  // once extracted
};
std::vector<ZipMemberInfo> zip_members(const std::filesystem::path& archive_fpath);

// Streams the file member `member` of a ZIP file into `out`, its CRC checked
// (std::runtime_error otherwise, and when there is no such member); the
// caller commits `out`.
void unzip_member(const std::filesystem::path& archive_fpath, const std::string& member,
                  PendingFile& out);

// The first `size` bytes of the member (fewer when it is shorter), inflated
// no further than that.
std::string read_zip_member_head(const std::filesystem::path& archive_fpath,
                                 const std::string& member, std::size_t size);

// Extracts every member of a ZIP file into `dest_folder`. Links stored in
// the archive become plain files holding the link's text.
void unzip_archive(const std::filesystem::path& archive_fpath,
                   const std::filesystem::path& dest_folder);

// Extracts a .zip, .tar, .tar.bz2, .tar.gz or .tar.xz archive into the
// existing `dest_folder`; tar files go through the system's tar, or 7-Zip's
// console program on Windows, after their member names have been checked.
void unarchive(const std::filesystem::path& archive_fpath, const std::filesystem::path& dest_folder,
               Logger* logger);

// Whether unarchive takes a file of this name (the name alone decides).
bool is_supported_archive(const std::string& fname);

// The unpacking programs for the current platform name.
std::filesystem::path sevenzip_path();  // "7za.exe" in the data folder
std::filesystem::path tar_path();

// Looks for "7za.exe" in `folder` instead of the data folder (tests); no
// value restores the data folder. Returns the folder it replaces.
std::optional<std::filesystem::path> set_archive_tools_folder(
    std::optional<std::filesystem::path> folder);

// One member as the safety check sees it.
struct ArchiveMember {
    enum class Kind { file, directory, symlink, hardlink };
    std::string name;
    Kind kind = Kind::file;
    std::string link;  // target of a symlink or hard link
};

// Throws UnsafeArchiveMember naming the first member that would land outside
// the destination. Links may point anywhere inside it, but nothing may be
// written through a link the archive itself makes. With `windows_names`
// (Windows tools) "\" also separates, and "\" or "C:" at the start is absolute.
void check_archive_members(const std::vector<ArchiveMember>& members, bool windows_names);

// The members of a tar file of any compression, read from its headers.
std::vector<ArchiveMember> read_tar_members(const std::filesystem::path& archive_fpath);

}  // namespace hotspot
