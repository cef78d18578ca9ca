#pragma once

// The libarchive reader that the ZIP extraction (archive_zip.cpp) and the tar
// member check (archive_tools.cpp) share. Not for other modules.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace hotspot::archive_reading {

// 1 MiB pieces in both directions (write_chunk_size for writes). Each write
// call costs a round trip on FUSE-mounted exFAT, so small writes are slow
// there; larger pieces no longer stay in the processor's cache between
// inflating and writing, and then cost more than they save (4 MiB measured
// twice as slow as 1 MiB).
constexpr std::size_t read_block_size = std::size_t{1} << 20;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

[[noreturn]] inline void raise_archive_error(archive* a,
                                             const std::filesystem::path& archive_fpath) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(fmt::format("{}: {}", archive_fpath.string(),
                                         text != nullptr ? text : "unreadable archive"));
}

inline ArchivePtr new_reader() {
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    return reader;
}

inline void open_reader(archive* a, const std::filesystem::path& archive_fpath) {
#ifdef _WIN32
    const int rc = archive_read_open_filename_w(a, archive_fpath.c_str(), read_block_size);
#else
    const int rc = archive_read_open_filename(a, archive_fpath.c_str(), read_block_size);
#endif
    if (rc != ARCHIVE_OK) {
        raise_archive_error(a, archive_fpath);
    }
}

// The next member's header; false at the end of the archive.
inline bool next_member(archive* a, archive_entry** entry,
                        const std::filesystem::path& archive_fpath) {
    const int rc = archive_read_next_header(a, entry);
    if (rc == ARCHIVE_EOF) {
        return false;
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        raise_archive_error(a, archive_fpath);
    }
    return true;
}

inline std::string member_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) {
        return utf8;
    }
    const char* raw = archive_entry_pathname(entry);
    return raw != nullptr ? raw : "";
}

}  // namespace hotspot::archive_reading
