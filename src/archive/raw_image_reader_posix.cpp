/*
 * Reads a raw image through a POSIX descriptor and finds its data stretches by asking the file
 * system for holes. The length is taken once, at opening, and bounds every search. Reads use
 * pread, which ignores the descriptor's offset, so the seeks made while looking for data cannot
 * disturb them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "archive/raw_image_reader.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

// EIO stands in when errno is 0, so the exception never carries a code that means success.
[[noreturn]] void fail(const char* what, const fs::path& fpath) {
    throw fs::filesystem_error(what, fpath,
                               std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

}  // namespace

RawImageReader::RawImageReader(const fs::path& fpath) : fpath_(fpath) {
    errno = 0;
    fd_ = ::open(fpath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        fail("cannot open file", fpath_);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // close() may overwrite errno, which fail() reads, so the fstat error is kept across it.
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("cannot read file", fpath_);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Read once, front to back.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

RawImageReader::~RawImageReader() {
    ::close(fd_);
}

RawImageReader::Stretch RawImageReader::next_data(std::uint64_t at) const {
    if (at >= size_) {
        return {size_, size_};
    }
    // In a 1 MiB file with data only in bytes 65536 to 131071, at = 0 gives {65536, 131072}, and
    // at = 131072 gives {1048576, 1048576}.
    const off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) {
            return {size_, size_};  // only a hole is left
        }
        return {at, size_};  // a file system that cannot tell
    }
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    const std::uint64_t end = hole < 0 ? size_ : static_cast<std::uint64_t>(hole);
    return {static_cast<std::uint64_t>(data), end};
}

std::size_t RawImageReader::read(char* data, std::size_t size, std::uint64_t at) const {
    std::size_t got = 0;
    while (got < size) {
        // pread may return less than asked, so each turn continues after the bytes already got;
        // only end of file leaves the result short.
        const ssize_t n = ::pread(fd_, data + got, size - got, static_cast<off_t>(at + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read file", fpath_);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace hotspot
