/*
 * Turns a disk image that is stored raw, xz-compressed or inside a ZIP into a plain file, and can
 * tell its size or first bytes without extracting it whole. The ending of the file name picks the
 * form, and the public functions branch on it. Extraction streams pieces into a PendingFile,
 * compares the digest when one is expected, and commits last, so an exception on the way skips the
 * commit. Raw images go through RawImageReader, xz data through liblzma, and ZIP members through
 * the functions of the ZIP extraction.
 */
#include "archive/image_file.hpp"

#include <fmt/format.h>
#include <lzma.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <new>
#include <vector>

#include "archive/archive.hpp"
#include "archive/pending_file.hpp"
#include "archive/raw_image_reader.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

// Pieces of 1 MiB in and out: the sizes the ZIP extraction found best.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Works byte by byte, so the result is as long as the input; image_member_name relies on that when
// it cuts an ending. The unsigned char parameter matters because std::tolower is undefined for
// negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Each text is a predicate that raise_xz puts after the file's path, so it has to read on from
// there.
std::string xz_fault(lzma_ret rc) {
    switch (rc) {
        case LZMA_FORMAT_ERROR:
            return "is not xz data";
        case LZMA_DATA_ERROR:
            return "is damaged: its xz data is corrupt or fails its integrity check";
        case LZMA_BUF_ERROR:
            return "is truncated: its xz data ends early";
        case LZMA_OPTIONS_ERROR:
            return "uses xz options this program cannot read";
        default:
            return fmt::format("cannot be read as xz data (liblzma error {})",
                               static_cast<int>(rc));
    }
}

// Running out of memory says nothing about the file, so it stays a std::bad_alloc instead of
// becoming an ImageFileError.
[[noreturn]] void raise_xz(lzma_ret rc, const fs::path& fpath) {
    if (rc == LZMA_MEM_ERROR) {
        throw std::bad_alloc();
    }
    throw ImageFileError(fmt::format("{} {}", fpath.string(), xz_fault(rc)));
}

// Owns liblzma's decoder state, so that it is freed when an exception leaves the reading loops
// too. Copies are deleted because two objects would free the same state.
class XzStream {
  public:
    XzStream() = default;
    ~XzStream() { lzma_end(&stream_); }
    XzStream(const XzStream&) = delete;
    XzStream& operator=(const XzStream&) = delete;
    lzma_stream* get() { return &stream_; }

  private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

std::ifstream open_input(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot open file", fpath,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return in;
}

// An .xz file's decompressed bytes, read front to back through every stream
// it holds; each stream's check (CRC or SHA-256) and index are verified as
// the data passes.
class XzReader {
  public:
    explicit XzReader(const fs::path& fpath)
        : fpath_(fpath), in_(open_input(fpath)), input_(kChunk) {
        // UINT64_MAX sets no memory limit. With LZMA_CONCATENATED the decoder goes on to a
        // following stream, and it reports LZMA_STREAM_END only after being told LZMA_FINISH,
        // which read() does at the end of the file.
        const lzma_ret rc = lzma_stream_decoder(stream_.get(), UINT64_MAX, LZMA_CONCATENATED);
        if (rc != LZMA_OK) {
            raise_xz(rc, fpath_);
        }
    }

    // Fills `data` with up to `size` bytes; fewer only at the end, 0 once done.
    std::size_t read(char* data, std::size_t size) {
        lzma_stream* s = stream_.get();
        // The output is set anew on each call, while next_in and avail_in keep the input left over
        // from the previous one. An image of 2.5 MiB read in pieces of 1 MiB gives 1, 1 and 0.5
        // MiB, then 0.
        s->next_out = reinterpret_cast<std::uint8_t*>(data);
        s->avail_out = size;
        while (!ended_ && s->avail_out > 0) {
            // Refilling before the decoder has used up input_ would overwrite bytes it still
            // needs.
            if (s->avail_in == 0 && action_ == LZMA_RUN) {
                in_.read(reinterpret_cast<char*>(input_.data()),
                         static_cast<std::streamsize>(input_.size()));
                if (in_.bad()) {
                    throw fs::filesystem_error("cannot read file", fpath_,
                                               std::make_error_code(std::errc::io_error));
                }
                const auto got = static_cast<std::size_t>(in_.gcount());
                // Tells an empty file from a truncated one. Getting 0 bytes later is normal: a
                // file of exactly 1 MiB fills the first read without reaching eof, and the second
                // read gets nothing and switches to LZMA_FINISH.
                if (got == 0 && !started_) {
                    throw ImageFileError(fmt::format("{} is empty", fpath_.string()));
                }
                started_ = true;
                s->next_in = input_.data();
                s->avail_in = got;
                if (in_.eof()) {
                    action_ = LZMA_FINISH;
                }
            }
            // When the input ends early, repeated calls without progress give LZMA_BUF_ERROR, so a
            // truncated file raises instead of looping forever.
            const lzma_ret rc = lzma_code(s, action_);
            if (rc == LZMA_STREAM_END) {
                ended_ = true;
            } else if (rc != LZMA_OK) {
                raise_xz(rc, fpath_);
            }
        }
        return size - s->avail_out;
    }

  private:
    fs::path fpath_;
    std::ifstream in_;
    std::vector<std::uint8_t> input_;
    XzStream stream_;
    // Changes once, to LZMA_FINISH, and must not go back: liblzma rejects LZMA_RUN after it.
    lzma_action action_ = LZMA_RUN;
    bool started_ = false;
    bool ended_ = false;
};

// The decompressed size from the index of every stream, read from the
// file's end (seeking back as the decoder asks).
std::uint64_t xz_image_size(const fs::path& fpath) {
    std::ifstream in = open_input(fpath);
    XzStream stream;
    lzma_stream* s = stream.get();
    lzma_index* index = nullptr;
    // The decoder needs the file's size to find the index at the end; it asks for other positions
    // through LZMA_SEEK_NEEDED.
    lzma_ret rc = lzma_file_info_decoder(s, &index, UINT64_MAX, fs::file_size(fpath));
    if (rc != LZMA_OK) {
        raise_xz(rc, fpath);
    }
    std::vector<std::uint8_t> buffer(std::size_t{64} * 1024);
    for (;;) {
        if (s->avail_in == 0) {
            in.read(reinterpret_cast<char*>(buffer.data()),
                    static_cast<std::streamsize>(buffer.size()));
            s->next_in = buffer.data();
            s->avail_in = static_cast<std::size_t>(in.gcount());
            if (s->avail_in == 0) {
                // The decoder knows the file's size: wanting more means the
                // file changed under it.
                raise_xz(LZMA_BUF_ERROR, fpath);
            }
        }
        rc = lzma_code(s, LZMA_RUN);
        if (rc == LZMA_SEEK_NEEDED) {
            // A short read near the end sets eofbit and failbit, and seekg does nothing while
            // failbit is set.
            in.clear();
            in.seekg(static_cast<std::streamoff>(s->seek_pos));
            // The buffered bytes belong to the old position; dropping them forces a read at the
            // new one.
            s->avail_in = 0;
        } else if (rc == LZMA_STREAM_END) {
            break;
        } else if (rc != LZMA_OK) {
            raise_xz(rc, fpath);
        }
    }
    // After LZMA_STREAM_END the index belongs to this function, which must free it. It combines
    // all streams, so the size is their sum.
    const std::uint64_t size = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
    return size;
}

void copy_xz(const fs::path& fpath, PendingFile& out) {
    XzReader reader(fpath);
    std::vector<char> buffer(kChunk);
    // Reading on until 0 matters even when the last piece was full: that further call is what lets
    // the decoder reach the end and verify what remains there.
    while (const std::size_t got = reader.read(buffer.data(), buffer.size())) {
        out.write(buffer.data(), got);
    }
}

// Holes of the source are skipped without reading them.
void copy_raw(const fs::path& fpath, PendingFile& out) {
    const RawImageReader in(fpath);
    std::vector<char> buffer(kChunk);
    std::uint64_t at = 0;
    while (at < in.size()) {
        // With `at` at 0 and a stretch from 4 MiB to 6.5 MiB, 4 MiB are skipped, then pieces of 1,
        // 1 and 0.5 MiB are copied, and the next search starts at 6.5 MiB.
        const auto stretch = in.next_data(at);
        if (stretch.begin > at) {
            out.skip(stretch.begin - at);
            at = stretch.begin;
        }
        while (at < stretch.end) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stretch.end - at));
            const std::size_t got = in.read(buffer.data(), want, at);
            // A source cut short meanwhile must raise here, or an incomplete image would go on to
            // be committed.
            if (got < want) {
                throw ImageFileError(
                    fmt::format("{} became shorter while it was copied", fpath.string()));
            }
            out.write(buffer.data(), got);
            at += got;
        }
    }
}

bool is_img_name(std::string_view name) {
    return lower(name).ends_with(".img");
}

// The member `hint`, else the only ".img" file the ZIP holds.
ZipMemberInfo zip_image_member(const fs::path& fpath, const std::string& hint) {
    const auto members = zip_members(fpath);
    std::vector<ZipMemberInfo> images;
    for (const auto& member : members) {
        // The hint has to match exactly, including case, but needs no ".img" ending. A hint that
        // matches nothing is no error in itself: a single image is still taken.
        if (!hint.empty() && member.name == hint) {
            return member;
        }
        if (is_img_name(member.name)) {
            images.push_back(member);
        }
    }
    if (images.size() == 1) {
        return images.front();
    }
    // Worded to fit both messages. With the hint "a.img" they read "holds no image: no member
    // a.img and no .img file" or "holds no member a.img and 2 .img files (b.img, c.img)".
    const std::string wanted = hint.empty() ? "" : fmt::format("no member {} and ", hint);
    if (images.empty()) {
        throw ImageFileError(
            fmt::format("{} holds no image: {}no .img file", fpath.string(), wanted));
    }
    std::vector<std::string> names;
    names.reserve(images.size());
    for (const auto& image : images) {
        names.push_back(image.name);
    }
    throw ImageFileError(fmt::format("{} holds {}{} .img files ({}): which is the image?",
                                     fpath.string(), wanted, images.size(),
                                     fmt::join(names, ", ")));
}

ImageForm form_or_raise(const fs::path& fpath) {
    const auto form = image_form(fpath.filename().string());
    if (!form) {
        throw ImageFileError(not_an_image_message(fpath));
    }
    return *form;
}

}  // namespace

// Goes by the name alone, ignoring case; the contents are not looked at. "A.IMG.XZ" is xz, while a
// bare ".xz" or a ".tar.xz" is no image.
std::optional<ImageForm> image_form(std::string_view fname) {
    const std::string name = lower(fname);
    if (name.ends_with(".img.xz")) {
        return ImageForm::xz;
    }
    if (name.ends_with(".img")) {
        return ImageForm::raw;
    }
    if (name.ends_with(".zip")) {
        return ImageForm::zip;
    }
    return std::nullopt;
}

bool is_image_file(std::string_view fname) {
    return image_form(fname).has_value();
}

std::string not_an_image_message(const fs::path& fpath) {
    return fmt::format("{} is not an image file: give a .img, .img.xz or .zip file",
                       fpath.string());
}

// "disk.zip" and "disk.img.zip" both give "disk.img". Case is ignored when comparing but kept in
// the result, so "Disk.IMG.zip" gives "Disk.IMG".
std::string image_member_name(std::string_view archive_name) {
    std::string name(archive_name);
    if (lower(name).ends_with(".zip")) {
        name.resize(name.size() - 4);
    }
    return is_img_name(name) ? name : name + ".img";
}

void extract_image(const fs::path& archive_fpath, const fs::path& dest_fpath,
                   const std::string& member_hint,
                   const std::optional<std::string>& expected_sha256, CancelEvent* cancel) {
    const ImageForm form = form_or_raise(archive_fpath);
    // Chosen before anything is written: a ZIP without the image leaves nothing.
    std::optional<ZipMemberInfo> member;
    if (form == ImageForm::zip) {
        member = zip_image_member(archive_fpath, member_hint);
    }
    // A bare file name has an empty parent path, which names no folder to create.
    if (dest_fpath.has_parent_path()) {
        fs::create_directories(dest_fpath.parent_path());
    }
    // The digest is requested only when there is one to compare with. Cancelling is left to
    // PendingFile, as the copy loops here do not look at the event.
    PendingFile out(dest_fpath, {.sha256 = expected_sha256.has_value(), .cancel = cancel});
    switch (form) {
        case ImageForm::raw:
            copy_raw(archive_fpath, out);
            break;
        case ImageForm::xz:
            copy_xz(archive_fpath, out);
            break;
        case ImageForm::zip:
            // `member` is set whenever the form is zip, so it can be dereferenced here.
            unzip_member(archive_fpath, member->name, out);
            break;
    }
    if (expected_sha256) {
        const std::string actual = out.sha256();
        // The digest is that of the extracted image, not of the archive. Only the expected one is
        // lowered, so the comparison counts on sha256() giving lower-case hex.
        if (actual != lower(*expected_sha256)) {
            throw ImageFileError(fmt::format(
                "The image in {} has SHA-256 {}, but {} was expected: it is not the published "
                "image (or it was damaged), so it was not kept",
                archive_fpath.string(), actual, lower(*expected_sha256)));
        }
    }
    out.commit();
}

// Nothing is decompressed: the size comes from the file system, the xz index or the ZIP's
// directory. For a ZIP member without a recorded size, zip_members gives 0.
std::uint64_t image_size(const fs::path& fpath, const std::string& member_hint) {
    switch (form_or_raise(fpath)) {
        case ImageForm::raw:
            return fs::file_size(fpath);
        case ImageForm::xz:
            return xz_image_size(fpath);
        case ImageForm::zip:
            break;
    }
    return zip_image_member(fpath, member_hint).size;
}

// Returns fewer than `size` bytes when the image is shorter. Decoding stops once the head is full,
// so damage further on goes unnoticed.
std::string read_image_head(const fs::path& fpath, const std::string& member_hint,
                            std::size_t size) {
    std::string head(size, '\0');
    switch (form_or_raise(fpath)) {
        case ImageForm::raw:
            // The read fills `head` at its full length before resize cuts it to the count
            // returned.
            head.resize(RawImageReader(fpath).read(head.data(), size, 0));
            return head;
        case ImageForm::xz:
            head.resize(XzReader(fpath).read(head.data(), size));
            return head;
        case ImageForm::zip:
            break;
    }
    return read_zip_member_head(fpath, zip_image_member(fpath, member_hint).name, size);
}

}  // namespace hotspot
