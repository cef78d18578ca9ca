#pragma once

#include <compare>
#include <cstdint>
#include <cstdio>
#include <filesystem>

// The few operating-system calls the file helpers need, one definition per
// host family (files_posix.cpp, files_win32.cpp).
namespace hotspot::native {

// Opens a file for binary reading; nullptr with errno set on failure.
std::FILE* open_for_reading(const std::filesystem::path& fpath);

// What tells two folders apart whatever path reached them.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    auto operator<=>(const FileIdentity&) const = default;  // NOLINT(modernize-use-nullptr)
};

// Follows links. Raises std::filesystem::filesystem_error on failure.
FileIdentity file_identity(const std::filesystem::path& fpath);

// Creates a new, uniquely named folder in the existing folder `parent` that
// only the current user may access, and returns its path.
std::filesystem::path make_private_folder(const std::filesystem::path& parent);

}  // namespace hotspot::native
