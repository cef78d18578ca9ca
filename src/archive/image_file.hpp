#pragma once

// Disk images in the forms users get them: a raw ".img", an ".img.xz" (as
// operating systems publish them) or a ".zip" holding one ".img". Every form
// becomes a raw image file in one pass, written sparse.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/cancel.hpp"

namespace hotspot {

// A file that is not the image its name says, or not the one expected: no
// image name, data that is not xz, a truncated or damaged file, a ZIP
// without the image, a digest that differs.
class ImageFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class ImageForm { raw, xz, zip };

// The form a file name gives (".img", ".img.xz", ".zip", in any letter
// case); nothing for any other name.
std::optional<ImageForm> image_form(std::string_view fname);
bool is_image_file(std::string_view fname);
// "FILE is not an image file: give a .img, .img.xz or .zip file"
std::string not_an_image_message(const std::filesystem::path& fpath);

// The image member a ZIP named `archive_name` holds by convention:
// "x.zip" and "x.img.zip" both hold "x.img".
std::string image_member_name(std::string_view archive_name);

// Writes the image that `archive_fpath` is or holds to `dest_fpath`, which
// appears under its name only once whole and checked (it is written under a
// temporary name beside it, removed on any failure, cancellation or
// interrupt). A ZIP gives its member `member_hint`, else its only ".img"
// member. Aligned 4 KiB blocks of zeros stay holes. The xz data's own
// checks (multi-stream files too) and a ZIP member's CRC are verified; with
// `expected_sha256` the image's SHA-256 is taken while writing and a
// mismatch refused. Raises ImageFileError for the file's faults,
// ExtractionCancelled (pending_file.hpp) when `cancel` fires.
void extract_image(const std::filesystem::path& archive_fpath,
                   const std::filesystem::path& dest_fpath, const std::string& member_hint = "",
                   const std::optional<std::string>& expected_sha256 = std::nullopt,
                   CancelEvent* cancel = nullptr);

// The image's size once extracted, from the file's own records (the file
// size, a ZIP's central directory, an xz index): nothing is decompressed.
std::uint64_t image_size(const std::filesystem::path& fpath, const std::string& member_hint = "");

// The image's first `size` bytes (fewer when it is shorter), decompressed
// no further than that.
std::string read_image_head(const std::filesystem::path& fpath, const std::string& member_hint,
                            std::size_t size);

}  // namespace hotspot
