/*
 * Gathers helpers that hash, encode, decode, measure and move files, and that check the names
 * inside ZIP archives for exFAT. The reading helpers open through open_or_raise and turn a failed
 * read into an exception carrying errno, so a partial result never reaches the caller. Handles of
 * C libraries sit in unique_ptr with their own deleters, which releases them on every exit, thrown
 * or not. The ZIP check is the exception to throwing: it turns the errors of its inner steps into
 * a result.
 */
#include "util/files.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "util/files_native.hpp"
#include "util/platform.hpp"
#include "util/sha256.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DecodeFree {
    void operator()(EVP_ENCODE_CTX* ctx) const { EVP_ENCODE_CTX_free(ctx); }
};

[[noreturn]] void raise_errno(const char* what, const fs::path& fpath, int error) {
    throw fs::filesystem_error(what, fpath, std::error_code(error, std::generic_category()));
}

FilePtr open_or_raise(const fs::path& fpath) {
    // Cleared so that a value left by an earlier call is not reported; EIO stands in when the open
    // fails without setting one.
    errno = 0;
    FilePtr file(native::open_for_reading(fpath));
    if (!file) {
        raise_errno("cannot open file", fpath, errno != 0 ? errno : EIO);
    }
    return file;
}

// Reads `file` to its end in pieces of up to `buffer.size()` bytes, handing each to `consume`.
template <typename Consume>
void read_all(std::FILE* file, const fs::path& fpath, std::vector<unsigned char>& buffer,
              Consume&& consume) {
    // The buffer must not be empty: with size 0 a read of 0 bytes is never short, and the loop
    // would not end.
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file);
        if (got > 0) {
            consume(buffer.data(), got);
        }
        // A short read means the end or an error, and ferror below tells which. The consumer has
        // by then seen the bytes read before the error, so its result counts only when this
        // function returns normally.
        if (got < buffer.size()) {
            break;
        }
    }
    if (std::ferror(file)) {
        raise_errno("cannot read file", fpath, errno != 0 ? errno : EIO);
    }
}

}  // namespace

std::string get_checksum(const fs::path& fpath) {
    FilePtr file = open_or_raise(fpath);
    Sha256 sha;
    // Two 8 MiB buffers: the next chunk is read on another thread while this
    // one is hashed, so the copy out of the page cache does not come on top
    // of the hashing time. Memory stays flat whatever the file's size.
    std::array<std::vector<unsigned char>, 2> buffers{
        std::vector<unsigned char>(CHECKSUM_CHUNK_SIZE),
        std::vector<unsigned char>(CHECKSUM_CHUNK_SIZE)};
    const auto read_chunk = [&](std::vector<unsigned char>& buffer) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (got < buffer.size() && std::ferror(file.get())) {
            raise_errno("cannot read file", fpath, errno != 0 ? errno : EIO);
        }
        return got;
    };
    // The buffers swap roles each round. A 20 MiB file gives reads of 8, 8, 4 and 0 MiB into
    // buffers 0, 1, 0 and 1, and the 0 ends the loop. An empty file skips the loop and yields the
    // digest of no bytes.
    std::size_t current = 0;
    std::size_t got = read_chunk(buffers[current]);
    while (got > 0) {
        // Only one read is under way at a time, since next.get() below comes before the following
        // round; the chunks therefore arrive in file order. std::ref is needed because std::async
        // copies its arguments.
        auto next = std::async(std::launch::async, read_chunk, std::ref(buffers[1 - current]));
        try {
            sha.update(buffers[current].data(), got);
        } catch (...) {
            // The reader still uses the file and the other buffer, so it has to end before
            // unwinding destroys them.
            next.wait();
            throw;
        }
        // A read error thrown on the other thread comes out here.
        got = next.get();
        current = 1 - current;
    }
    return sha.hex_digest();
}

std::string get_checksum_on_this_thread(const fs::path& fpath) {
    constexpr std::size_t kBuffer = std::size_t{1} << 20;
    FilePtr file = open_or_raise(fpath);
    // Must come before the first read. The 1 MiB buffer below already makes the reads large, so
    // stdio needs none of its own.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    Sha256 sha;
    std::vector<unsigned char> buffer(kBuffer);
    read_all(file.get(), fpath, buffer,
             [&sha](const unsigned char* data, std::size_t size) { sha.update(data, size); });
    return sha.hex_digest();
}

fs::path get_temp_folder(const fs::path& folder) {
    fs::create_directories(folder);
    return native::make_private_folder(folder);
}

std::optional<fs::path> relpathto(const std::optional<fs::path>& path) {
    if (!path) {
        return std::nullopt;
    }
    // With "/srv/a" as the working folder, "../b/" becomes "/srv/b/", loses its trailing separator
    // below and ends as "../b". A root has no file name either, but is left alone.
    fs::path target = fs::absolute(*path).lexically_normal();
    // "a/b/" and "a/b" name the same folder; keep the trailing separator out of the result.
    if (!target.has_filename() && target != target.root_path()) {
        target = target.parent_path();
    }
    fs::path relative = target.lexically_relative(fs::current_path());
    if (relative.empty()) {
        return target;
    }
    return relative;
}

std::string b64encode(const fs::path& fpath) {
    FilePtr file = open_or_raise(fpath);
    // A multiple of 3 bytes per piece, so pieces encode without padding in between.
    std::vector<unsigned char> buffer(std::size_t{3} * 1024 * 1024);
    std::string text;
    read_all(file.get(), fpath, buffer, [&text](const unsigned char* data, std::size_t size) {
        // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the second resize
        // drops. Four input bytes reserve 4 * 2 + 1 = 9 characters and keep 8.
        const std::size_t start = text.size();
        text.resize(start + 4 * ((size + 2) / 3) + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[start]), data,
                                            static_cast<int>(size));
        text.resize(start + static_cast<std::size_t>(written));
    });
    return text;
}

fs::path b64decode(std::string_view fname, std::string_view data, const fs::path& to) {
    // Only the last component is kept, so "a/b.txt" writes "b.txt". "a/" leaves an empty name and
    // ".." would point out of the target folder, so both are refused.
    const fs::path name = fs::path(fname).filename();
    if (name.empty() || name == "." || name == "..") {
        throw std::invalid_argument("no file name in \"" + std::string(fname) + "\"");
    }
    // The decoder takes its length as an int, so longer text would not survive the cast below.
    if (data.size() > INT_MAX) {
        throw std::length_error("Base64 text too long for " + name.string());
    }
    std::unique_ptr<EVP_ENCODE_CTX, DecodeFree> ctx(EVP_ENCODE_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    // Four characters decode to at most three bytes, with 80 bytes to spare: 8 characters reserve
    // 86.
    std::vector<unsigned char> bytes(data.size() / 4 * 3 + 80);
    int size = 0;
    int tail = 0;
    EVP_DecodeInit(ctx.get());
    // The whole text is decoded before the file is opened, so invalid data neither creates a file
    // nor truncates an existing one.
    if (EVP_DecodeUpdate(ctx.get(), bytes.data(), &size,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), bytes.data() + size, &tail) < 0) {
        throw std::invalid_argument("invalid Base64 data for " + name.string());
    }
    fs::path target = to / name;
    errno = 0;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        raise_errno("cannot create file", target, errno != 0 ? errno : EIO);
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), size + tail);
    // Closing writes out what the stream still buffers, so a late failure such as a full disk
    // shows only in the check after it.
    out.close();
    if (!out) {
        raise_errno("cannot write file", target, errno != 0 ? errno : EIO);
    }
    return target;
}

bool exfat_fnames_filter(std::string_view fname) {
    return fname.find_first_of(EXFAT_FORBIDDEN_CHARS) == std::string_view::npos;
}

namespace {

// zip_discard closes the archive without writing anything back, which suits one opened only for
// reading.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// A member name's components as the host splits a path; a leading root is
// one component of its own (and never acceptable on exFAT).
std::vector<std::string> name_components(std::string_view name) {
    const std::string_view separators = platform() == Platform::on_win32 ? "/\\" : "/";
    std::vector<std::string> parts;
    // "/a//b/" gives "/", "a" and "b": runs of separators count as one and a trailing one adds
    // nothing. A name made only of separators gives the single root part, an empty name gives
    // none.
    std::size_t start = name.find_first_not_of(separators);
    if (start != 0 && !name.empty()) {
        parts.emplace_back(name.substr(0, 1));
    }
    while (start != std::string_view::npos) {
        const std::size_t end = name.find_first_of(separators, start);
        parts.emplace_back(name.substr(start, end - start));
        start = end == std::string_view::npos ? end : name.find_first_not_of(separators, end);
    }
    return parts;
}

std::vector<std::string> zip_forbidden_names(const fs::path& fpath) {
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(fpath.string().c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = fpath.string() + ": " + zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(text);
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<std::string> offending;
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name =
            zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
        if (name == nullptr) {
            throw std::runtime_error(fpath.string() + ": " + zip_strerror(archive.get()));
        }
        for (auto& part : name_components(name)) {
            // The linear search keeps the order of first appearance, which a set would lose.
            if (!exfat_fnames_filter(part) &&
                std::find(offending.begin(), offending.end(), part) == offending.end()) {
                offending.push_back(std::move(part));
            }
        }
    }
    return offending;
}

}  // namespace

std::pair<bool, std::vector<std::string>> ensure_zip_exfat_compatible(const fs::path& fpath) {
    try {
        auto offending = zip_forbidden_names(fpath);
        const bool compatible = offending.empty();
        return {compatible, std::move(offending)};
    } catch (const std::exception& exc) {
        // The error text takes the place of the names, so a false result may list either.
        return {false, {exc.what()}};
    }
}

namespace {

// Recurses with one shared set of folder identities; a folder is entered only when its identity is
// new. Files are not remembered, so one reached through two links counts twice. Sockets, devices
// and the like add nothing.
std::uint64_t folder_size(const fs::path& folder, std::set<native::FileIdentity>& visited) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::error_code error;
        const fs::file_status status = entry.status(error);
        // A dangling link or a link loop points at nothing: it counts nothing.
        if (error && error != std::errc::too_many_symbolic_link_levels &&
            error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            throw fs::filesystem_error("cannot read file status", entry.path(), error);
        }
        if (fs::is_regular_file(status)) {
            total += fs::file_size(entry.path());
        } else if (fs::is_directory(status) &&
                   visited.insert(native::file_identity(entry.path())).second) {
            total += folder_size(entry.path(), visited);
        }
    }
    return total;
}

}  // namespace

std::uint64_t get_folder_size(const fs::path& folder) {
    // The starting folder is entered first, so a link below that leads back to it is not walked
    // again.
    std::set<native::FileIdentity> visited{native::file_identity(folder)};
    return folder_size(folder, visited);
}

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) {
        return;
    }
    // Only a move between file systems falls through to copying; any other failure is raised with
    // the source untouched.
    if (ec != std::errc::cross_device_link) {
        throw fs::filesystem_error("Cannot move file", from, to, ec);
    }
    // Copy beside the target first, so a failed copy never leaves half a file
    // under the target's name.
    fs::path part = to;
    // The suffix is added to the full name, "a.zip" becoming "a.zip.part" in the same folder, so
    // that the closing rename normally stays within one file system. A leftover of that name is
    // overwritten.
    part += ".part";
    try {
        fs::copy_file(from, part, fs::copy_options::overwrite_existing);
        fs::rename(part, to);
    } catch (...) {
        // Passing ec keeps a failed cleanup from throwing and hiding the original error.
        fs::remove(part, ec);
        throw;
    }
    // The source goes last, once the target is complete. If this removal throws, both files exist.
    fs::remove(from);
}

}  // namespace hotspot
