#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "util/files.hpp"
#include "util/files_native.hpp"

namespace hotspot {
namespace {

[[noreturn]] void raise_errno(const char* what, const std::filesystem::path& fpath) {
    throw std::filesystem::filesystem_error(what, fpath,
                                            std::error_code(errno, std::generic_category()));
}

}  // namespace

std::uint64_t get_free_space_in_dir(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        raise_errno("cannot read free space", folder);
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

namespace native {

std::FILE* open_for_reading(const std::filesystem::path& fpath) {
    std::FILE* file = std::fopen(fpath.c_str(), "rb");
#ifdef POSIX_FADV_SEQUENTIAL
    if (file) {
        // Readers here go front to back, often right after a download that may
        // not be cached: a longer read-ahead helps.
        ::posix_fadvise(::fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
#endif
    return file;
}

FileIdentity file_identity(const std::filesystem::path& fpath) {
    struct stat info {};
    if (::stat(fpath.c_str(), &info) != 0) {
        raise_errno("cannot read file status", fpath);
    }
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::filesystem::path make_private_folder(const std::filesystem::path& parent) {
    // mkdtemp picks the name and creates the folder with mode 0700 in one step.
    std::string pattern = (parent / "tmp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        raise_errno("cannot create temporary folder", parent);
    }
    return pattern;
}

}  // namespace native
}  // namespace hotspot
