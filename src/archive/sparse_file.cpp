#include "archive/sparse_file.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace hotspot {
namespace {

std::FILE* open_file(const fs::path& fpath, SparseFile::Open how) {
    const bool replace = how == SparseFile::Open::replace;
#ifdef _WIN32
    return ::_wfopen(fpath.c_str(), replace ? L"wb" : L"wbx");
#else
    return std::fopen(fpath.c_str(), replace ? "wb" : "wbx");
#endif
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool set_length(std::FILE* file, std::uint64_t size) {
#ifdef _WIN32
    return ::_chsize_s(::_fileno(file), static_cast<__int64>(size)) == 0;
#else
    return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
#endif
}

}  // namespace

bool all_zeros(const char* data, std::size_t size) {
    // Eight words a step, folded with OR: the compiler makes vector loads of
    // them, and data stops the loop at its first step.
    constexpr std::size_t kStep = 8 * sizeof(std::uint64_t);
    std::size_t at = 0;
    for (; at + kStep <= size; at += kStep) {
        std::uint64_t words[8];
        std::memcpy(words, data + at, kStep);
        if ((words[0] | words[1] | words[2] | words[3] | words[4] | words[5] | words[6] |
             words[7]) != 0) {
            return false;
        }
    }
    for (; at < size; ++at) {
        if (data[at] != 0) {
            return false;
        }
    }
    return true;
}

SparseFile::SparseFile(const fs::path& fpath, Open how) : fpath_(fpath) {
    errno = 0;
    file_ = open_file(fpath, how);
    if (file_ == nullptr) {
        throw fs::filesystem_error(
            "cannot create file", fpath_,
            std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    // Writes come in whole runs already: one system call each.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

SparseFile::~SparseFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void SparseFile::write(const char* data, std::size_t size) {
    // Consecutive blocks of data go out in one write; a block of zeros ends
    // the run and is only counted. Blocks are aligned on the file's offsets,
    // so a block split between two calls is judged piece by piece: each
    // piece of zeros is skipped, and the file system allocates the block
    // only if the other piece holds data.
    const char* run = data;
    std::uint64_t run_at = size_;
    std::size_t run_size = 0;
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, block_size - size_ % block_size);
        if (all_zeros(data, piece)) {
            put(run, run_size, run_at);
            run_size = 0;
        } else {
            if (run_size == 0) {
                run = data;
                run_at = size_;
            }
            run_size += piece;
        }
        data += piece;
        size -= piece;
        size_ += piece;
    }
    put(run, run_size, run_at);
}

void SparseFile::write_zeros(std::uint64_t size) {
    size_ += size;
}

void SparseFile::put(const char* data, std::size_t size, std::uint64_t at) {
    if (size == 0) {
        return;
    }
    // The file was empty when opened, so the bytes skipped read as zeros.
    if (at != position_ && !seek_to(file_, at)) {
        fail("cannot seek in file");
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        fail("cannot write file");
    }
    position_ = at + size;
}

void SparseFile::close() {
    if (position_ != size_ && !set_length(file_, size_)) {
        fail("cannot set file size");
    }
    if (std::fclose(std::exchange(file_, nullptr)) != 0) {
        fail("cannot write file");
    }
}

void SparseFile::fail(const char* what) const {
    throw fs::filesystem_error(what, fpath_,
                               std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

}  // namespace hotspot
