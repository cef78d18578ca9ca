#include "util/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "util/files.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

struct LiveFiles {
    std::mutex mutex;
    std::set<fs::path> paths;
    bool closed = false;  // remove_live_temp_files has run
};

// Never destroyed: the interrupt path may sweep while the process ends.
LiveFiles& live_files() {
    static auto* files = new LiveFiles;
    return *files;
}

std::string random_stem() {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof chars - 2);
    std::string stem = "quarn-";
    for (int i = 0; i < 10; ++i) {
        stem += chars[pick(engine)];
    }
    return stem;
}

// O_EXCL: never reuse a file that someone else made under the same name. The
// file is born private and only then given its mode, so the umask plays no
// part and a private file is never readable by others, even for a moment.
// -1 with errno set on failure.
int create_new_file(const fs::path& path, fs::perms mode) {
#ifdef _WIN32
    const int fd =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    (void)mode;  // Windows files carry no POSIX mode
    return fd;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 && mode != private_file_mode &&
        ::fchmod(fd, static_cast<mode_t>(mode & fs::perms::mask)) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    return fd;
#endif
}

// Writes everything and closes the file; 0, or the errno value of the first
// failure.
int write_and_close(int fd, std::string_view contents) {
    int error = 0;
    while (!contents.empty()) {
#ifdef _WIN32
        const auto n = ::_write(fd, contents.data(), static_cast<unsigned>(contents.size()));
#else
        const auto n = ::write(fd, contents.data(), contents.size());
#endif
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
#ifdef _WIN32
    const int closed = ::_close(fd);
#else
    const int closed = ::close(fd);
#endif
    if (closed != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace

fs::path write_temp_file(std::string_view contents, std::string_view suffix, fs::perms mode) {
    const fs::path folder = fs::temp_directory_path();
    LiveFiles& live = live_files();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = folder / (random_stem() + std::string(suffix));
        int fd = -1;
        {
            // Made and listed in one step, so that a sweep from another
            // thread either finds the file or comes before it exists.
            std::lock_guard lock(live.mutex);
            if (live.closed) {
                throw std::system_error(ECANCELED, std::generic_category(),
                                        "Cannot create a temporary file: the program is ending");
            }
            fd = create_new_file(path, mode);
            if (fd < 0) {
                const int error = errno;
                if (error == EEXIST) {
                    continue;
                }
                throw std::system_error(error, std::generic_category(),
                                        "Cannot create " + path.string());
            }
            live.paths.insert(path);
        }
        if (const int error = write_and_close(fd, contents); error != 0) {
            remove_temp_file(path);
            throw std::system_error(error, std::generic_category(),
                                    "Cannot write " + path.string());
        }
        return path;
    }
    throw std::system_error(EEXIST, std::generic_category(),
                            "Cannot find a free temporary file name in " + folder.string());
}

std::error_code remove_temp_file(const fs::path& path) noexcept {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    std::error_code error;
    fs::remove(path, error);
    if (!error) {
        live.paths.erase(path);  // else a later sweep tries again
    }
    return error;
}

TempFile::TempFile(std::string_view contents, std::string_view suffix, fs::perms mode)
    : path_(write_temp_file(contents, suffix, mode)) {}

TempFile::~TempFile() {
    remove();
}

std::error_code TempFile::remove() noexcept {
    if (removed_) {
        return {};
    }
    removed_ = true;
    return remove_temp_file(path_);
}

void remove_live_temp_files() noexcept {
    LiveFiles& live = live_files();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    for (const auto& path : live.paths) {
        std::error_code ignored;  // nothing is left to report to
        fs::remove(path, ignored);
    }
    live.paths.clear();
}

void write_private_file(const fs::path& path, std::string_view contents) {
    const int fd = create_new_file(path, private_file_mode);
    if (fd < 0) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), "Cannot create " + path.string());
    }
    if (const int error = write_and_close(fd, contents); error != 0) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
    }
}

TempFolders::~TempFolders() {
    remove_all();
}

void TempFolders::remove_all() {
    for (const auto& folder : folders_) {
        std::error_code ec;
        std::filesystem::remove_all(folder,
                                    ec);  // a leftover temporary folder is no reason to fail
    }
    folders_.clear();
}

std::filesystem::path TempFolders::make() {
    folders_.push_back(get_temp_folder(std::filesystem::temp_directory_path()));
    return folders_.back();
}

}  // namespace hotspot
