// Stand-in for a counterfeit SD card, for tests: a FUSE file system serving
// one file, `card`, that reports more bytes than its backing file holds.
// A loop device over it is a block device that loses or aliases what is
// written past the real size, as such cards do.
//
//   standin-fake-card --backing FILE --reported BYTES --real BYTES
//                     --mode wrap|drop MOUNTPOINT
//
// Runs in the foreground until the mount point is unmounted (or SIGTERM):
// the test owns the process. The backing file is made (sparse) exactly
// --real bytes long.
//
// It offers no zero-out or discard (no fallocate): the loop device's zero-out
// falls back to writing zeros, which alias like any other write.

#define FUSE_USE_VERSION 35

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card_layout.hpp"

using namespace standin;

namespace {

constexpr const char* kCardPath = "/card";
constexpr auto kNoFillFlags = static_cast<fuse_fill_dir_flags>(0);

// Set once before the session starts; only read by its threads.
Layout layout;
int backing_fd = -1;

int read_piece(char* buffer, const Piece& piece) {
    char* out = buffer + piece.request_offset;
    if (!piece.stored_at) {
        std::memset(out, 0, piece.length);
        return 0;
    }
    std::uint64_t done = 0;
    while (done < piece.length) {
        const ssize_t n = ::pread(backing_fd, out + done, piece.length - done,
                                  static_cast<off_t>(*piece.stored_at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {  // cannot happen while the file keeps its size; zeros all the same
            std::memset(out + done, 0, piece.length - done);
            break;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int write_piece(const char* buffer, const Piece& piece) {
    if (!piece.stored_at) {
        return 0;  // the card says it took the data
    }
    const char* in = buffer + piece.request_offset;
    std::uint64_t done = 0;
    while (done < piece.length) {
        const ssize_t n = ::pwrite(backing_fd, in + done, piece.length - done,
                                   static_cast<off_t>(*piece.stored_at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// The part of a request that lies within the reported size.
std::size_t clamp(std::size_t size, off_t offset) {
    const auto start = static_cast<std::uint64_t>(offset);
    if (offset < 0 || start >= layout.reported) {
        return 0;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, layout.reported - start));
}

void* card_init(fuse_conn_info* /*conn*/, fuse_config* config) {
    // Every read and write must reach us: a page cache in between would hide
    // the aliasing the card is there to show.
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->attr_timeout = 3600;
    config->entry_timeout = 3600;
    return nullptr;
}

int card_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
    *st = {};
    if (std::string_view(path) == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::string_view(path) == kCardPath) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(layout.reported);
        st->st_blksize = 4096;
        st->st_blocks = static_cast<blkcnt_t>(layout.real / 512);
        return 0;
    }
    return -ENOENT;
}

int card_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                 fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
    if (std::string_view(path) != "/") {
        return -ENOTDIR;
    }
    fill(buffer, ".", nullptr, 0, kNoFillFlags);
    fill(buffer, "..", nullptr, 0, kNoFillFlags);
    fill(buffer, kCardPath + 1, nullptr, 0, kNoFillFlags);
    return 0;
}

int card_open(const char* path, fuse_file_info* fi) {
    if (std::string_view(path) != kCardPath) {
        return -ENOENT;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int card_read(const char* /*path*/, char* buffer, std::size_t size, off_t offset,
              fuse_file_info* /*fi*/) {
    size = clamp(size, offset);
    const int error = for_each_piece(layout, static_cast<std::uint64_t>(offset), size,
                                     [&](const Piece& piece) { return read_piece(buffer, piece); });
    return error != 0 ? error : static_cast<int>(size);
}

int card_write(const char* /*path*/, const char* buffer, std::size_t size, off_t offset,
               fuse_file_info* /*fi*/) {
    size = clamp(size, offset);
    if (size == 0) {
        return -ENOSPC;  // nothing lies past the card's end
    }
    const int error =
        for_each_piece(layout, static_cast<std::uint64_t>(offset), size,
                       [&](const Piece& piece) { return write_piece(buffer, piece); });
    return error != 0 ? error : static_cast<int>(size);
}

// A card's size is fixed.
int card_truncate(const char* /*path*/, off_t size, fuse_file_info* /*fi*/) {
    return static_cast<std::uint64_t>(size) == layout.reported ? 0 : -EPERM;
}

int card_fsync(const char* /*path*/, int datasync, fuse_file_info* /*fi*/) {
    const int status = datasync != 0 ? ::fdatasync(backing_fd) : ::fsync(backing_fd);
    return status == 0 ? 0 : -errno;
}

int card_flush(const char* /*path*/, fuse_file_info* /*fi*/) {
    return 0;  // nothing is buffered here
}

std::optional<std::uint64_t> parse_bytes(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0) {
        return std::nullopt;
    }
    return value;
}

struct Options {
    std::string backing;
    std::string mount_point;
};

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "standin-fake-card: %s\nusage: standin-fake-card --backing FILE --reported BYTES "
                 "--real BYTES --mode wrap|drop MOUNTPOINT\n",
                 problem);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options options;
    std::optional<std::uint64_t> reported;
    std::optional<std::uint64_t> real;
    std::optional<Mode> mode;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            if (!options.mount_point.empty()) {
                usage("one mount point only");
            }
            options.mount_point = arg;
            continue;
        }
        if (i + 1 == argc) {
            usage("an option lacks its value");
        }
        const std::string value = argv[++i];
        if (arg == "--backing") {
            options.backing = value;
        } else if (arg == "--reported") {
            reported = parse_bytes(value);
        } else if (arg == "--real") {
            real = parse_bytes(value);
        } else if (arg == "--mode" && (value == "wrap" || value == "drop")) {
            mode = value == "wrap" ? Mode::wrap : Mode::drop;
        } else {
            usage("unknown option or value");
        }
    }
    if (options.backing.empty() || options.mount_point.empty() || !reported || !real || !mode) {
        usage("every option and the mount point are needed");
    }
    if (*real == 0 || *real > *reported) {
        usage("the real size must be above 0 and at most the reported size");
    }
    layout = Layout{*reported, *real, *mode};
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    backing_fd = ::open(options.backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (backing_fd < 0 || ::ftruncate(backing_fd, static_cast<off_t>(layout.real)) != 0) {
        std::perror(options.backing.c_str());
        return 1;
    }

    fuse_operations operations{};
    operations.init = card_init;
    operations.getattr = card_getattr;
    operations.readdir = card_readdir;
    operations.open = card_open;
    operations.read = card_read;
    operations.write = card_write;
    operations.truncate = card_truncate;
    operations.fsync = card_fsync;
    operations.flush = card_flush;

    // Foreground and multithreaded. allow_other lets in the loop driver's
    // requests whoever's they are; an explicit max_idle_threads keeps this
    // libfuse from warning about its own default.
    std::vector<std::string> fuse_args{
        argv[0], "-f", "-o",
        "fsname=standin-fake-card,subtype=fake-card,allow_other,max_idle_threads=8",
        options.mount_point};
    std::vector<char*> fuse_argv;
    fuse_argv.reserve(fuse_args.size());
    for (auto& arg : fuse_args) {
        fuse_argv.push_back(arg.data());
    }
    const int status =
        fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
    ::close(backing_fd);
    return status;
}
