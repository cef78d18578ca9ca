/*
 * Reads a raw image through a C runtime descriptor, treating everything from the asked offset to
 * the end as data. Each read seeks and then reads, moving the descriptor's one file position, so
 * calls on the same reader must not overlap between threads, although the method is const.
 */
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "archive/raw_image_reader.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

[[noreturn]] void fail(const char* what, const fs::path& fpath) {
    throw fs::filesystem_error(what, fpath,
                               std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

}  // namespace

RawImageReader::RawImageReader(const fs::path& fpath) : fpath_(fpath) {
    errno = 0;
    // Without _O_BINARY the runtime would turn CR LF pairs into LF and take a Ctrl-Z byte as end
    // of file, corrupting image data.
    if (::_wsopen_s(&fd_, fpath.c_str(), _O_RDONLY | _O_BINARY | _O_SEQUENTIAL, _SH_DENYNO, 0) !=
        0) {
        fail("cannot open file", fpath_);
    }
    // The offset of the end is the size; the position stays there, which is harmless because
    // read() seeks before reading.
    const __int64 end = ::_lseeki64(fd_, 0, SEEK_END);
    if (end < 0) {
        const int error = errno;
        ::_close(fd_);
        errno = error;
        fail("cannot read file", fpath_);
    }
    size_ = static_cast<std::uint64_t>(end);
}

RawImageReader::~RawImageReader() {
    ::_close(fd_);
}

// Holes are not asked for here: the zeros are read and left out as they
// are written.
RawImageReader::Stretch RawImageReader::next_data(std::uint64_t at) const {
    // With a size of 10000, at = 4096 gives {4096, 10000} and at = 10000 gives the empty {10000,
    // 10000}.
    return at >= size_ ? Stretch{size_, size_} : Stretch{at, size_};
}

std::size_t RawImageReader::read(char* data, std::size_t size, std::uint64_t at) const {
    if (::_lseeki64(fd_, static_cast<__int64>(at), SEEK_SET) < 0) {
        fail("cannot seek in file", fpath_);
    }
    std::size_t got = 0;
    while (got < size) {
        const int n = ::_read(fd_, data + got, static_cast<unsigned int>(size - got));
        if (n < 0) {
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
