/*
 * Checks how a disk image given raw, as xz or inside a ZIP becomes a sparse raw file, and how such
 * sources are recognised, measured and refused. The fixture makes one image per suite and derives
 * the compressed sources and the reference digest from it. Tests only read these shared sources;
 * broken ones are made in a folder of the single test. Output has a folder of its own, so its
 * listing shows what is left after success, refusal or cancelling.
 */
#include "archive/image_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/pending_file.hpp"
#include "support/allocation.hpp"
#include "support/archive_maker.hpp"
#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::file_item;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::make_archive;
using testing::run_program;
using testing::ScratchFolder;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kImageSize = 24 * kMiB;

// Reads the whole file into memory; one that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so the names are sorted to be compared as a list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Returns void because ASSERT_EQ needs that. The script and both output streams go into the
// failure message.
void run_ok(const std::string& script) {
    const auto r = run_program({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

// A small disk image as a card holds one: a partition table, blocks of data
// strewn among zeros (one run not aligned on 4 KiB), empty space at the
// end. Made at test time with truncate and sfdisk, then given in every form
// with the real xz and a ZIP writer.
class ImageFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new ScratchFolder();
        const fs::path raw = folder_->path() / "disk.img";
        // In 512-byte sectors, 2048 is 1 MiB and 10240 is 5 MiB: the first partition covers 8192
        // sectors, from 1 to 5 MiB, and the second follows it directly.
        run_ok("truncate -s " + std::to_string(kImageSize) + " '" + raw.string() +
               "' && printf 'label: dos\\nstart=2048, size=8192, type=c\\nstart=10240, "
               "type=83\\n' | sfdisk --quiet --no-reread --no-tell-kernel '" +
               raw.string() + "'");
        {
            // Opened for reading as well, since output alone would truncate the file and lose the
            // partition table. The inner scope closes the stream before the file is read back and
            // compressed.
            std::fstream image(raw, std::ios::in | std::ios::out | std::ios::binary);
            // Offsets run from 1 MiB in steps of 768 KiB while below 20 MiB: 26 blocks, the last
            // at 19.75 MiB, leaving more than 4 MiB of zeros at the end.
            for (std::size_t at = kMiB; at + 4 * kMiB < kImageSize; at += std::size_t{768} * 1024) {
                const std::string block = testing::random_bytes(4096, static_cast<unsigned>(at));
                image.seekp(static_cast<std::streamoff>(at));
                image.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            // Bytes 1000 to 10999 past 6 MiB touch three 4 KiB blocks, the first and last only in
            // part. The nearest random blocks start at 5.5 and 6.25 MiB, so none is overwritten.
            image.seekp(static_cast<std::streamoff>(6 * kMiB + 1000));
            image << std::string(10000, 'u');
        }
        image_ = new std::string(read_file(raw));
        const std::string r = raw.string();
        const std::string dir = folder_->path().string();
        // -k keeps disk.img, which later steps and tests still read.
        run_ok("xz -k -T1 -3 '" + r + "'");
        // Two streams one after the other, as `cat a.xz b.xz` makes.
        run_ok("head -c 9437184 '" + r + "' | xz -c -1 > '" + dir + "/multi.img.xz' && tail -c +" +
               std::to_string(9 * kMiB + 1) + " '" + r + "' | xz -c -1 >> '" + dir +
               "/multi.img.xz'");
        // The image is the second member, so simply taking the first one would fail.
        make_archive(folder_->path() / "disk.zip",
                     {file_item("readme.txt", "not the image"), file_item("disk.img", *image_)});
        // With two .img members the name alone can tell which is meant; the wanted one again comes
        // second.
        make_archive(folder_->path() / "named.zip",
                     {file_item("other.img", "not it"), file_item("disk.img", *image_)});
        sha_ = new std::string(get_checksum(raw));
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete image_;
        delete sha_;
    }

    fs::path source(const std::string& name) const { return folder_->path() / name; }

    // A source made for one test, from bytes.
    fs::path made(const std::string& name, const std::string& bytes) const {
        testing::write_bytes(scratch_.path() / name, bytes);
        return scratch_.path() / name;
    }

    static ScratchFolder* folder_;
    static std::string* image_;
    static std::string* sha_;
    // Declared before out_, whose initializer uses it: members are initialised in order of
    // declaration.
    ScratchFolder scratch_;
    // Where images are written: nothing else may appear there.
    fs::path out_ = [this] {
        fs::create_directories(scratch_.path() / "out");
        return scratch_.path() / "out";
    }();
};

// Null until SetUpTestSuite fills them, so TearDownTestSuite can delete them even if the set-up
// ended early.
ScratchFolder* ImageFileTest::folder_ = nullptr;
std::string* ImageFileTest::image_ = nullptr;
std::string* ImageFileTest::sha_ = nullptr;

TEST_F(ImageFileTest, EveryFormBecomesTheSameSparseImage) {
    if (!testing::keeps_holes(out_)) {
        GTEST_SKIP() << out_ << " is on a file system without holes";
    }
    struct Case {
        std::string source, hint;
    };
    const std::vector<Case> cases = {
        {"disk.img", ""},          {"disk.img.xz", ""},
        {"multi.img.xz", ""},      {"disk.zip", ""},  // the only .img member
        {"named.zip", "disk.img"},                    // the member named, among other images
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path dest = out_ / "B.BUILDING.img";
        // One digest serves for every source, because it covers the extracted image and not the
        // file it came in.
        extract_image(source(c.source), dest, c.hint, *sha_);
        EXPECT_EQ(fs::file_size(dest), kImageSize);
        // Compared as a bool, so a mismatch does not print 24 MiB of binary.
        EXPECT_TRUE(read_file(dest) == *image_);
        // Only the 4 KiB blocks holding data take room; the empty end too
        // stays a hole.
        EXPECT_LE(testing::allocated_bytes(dest), testing::sparse_room(*image_));
        EXPECT_THAT(names_in(out_), ::testing::ElementsAre("B.BUILDING.img"));
        // The next case must start from an empty folder, or this file could satisfy its checks.
        fs::remove(dest);

        // Read without extracting: the size from the file's records, the
        // head decompressed alone.
        EXPECT_EQ(image_size(source(c.source), c.hint), kImageSize);
        // 512 bytes are the first sector, where sfdisk wrote the partition table, so the head
        // compared is not just zeros.
        EXPECT_EQ(read_image_head(source(c.source), c.hint, 512), image_->substr(0, 512));
    }
    // The digest is checked whatever its letter case.
    std::string upper = *sha_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_NO_THROW(extract_image(source("disk.img.xz"), out_ / "up.img", "", upper));
}

TEST_F(ImageFileTest, AFaultyFileIsRefusedByNameAndLeavesNothing) {
    const std::string xz = read_file(source("disk.img.xz"));
    std::string damaged = xz;
    // XOR with 0x55 flips four bits, so the byte changes whatever its value was.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    // 64 hex digits, the length of a SHA-256 digest, so only its value is wrong.
    const std::string wrong(64, 'a');
    make_archive(scratch_.path() / "none.zip", {file_item("readme.txt", "no image")});
    make_archive(scratch_.path() / "two.zip", {file_item("a.img", "a"), file_item("b.img", "b")});
    struct Case {
        fs::path source;
        std::string hint;
        std::optional<std::string> sha;
        // Each of these must occur in the message; for a wrong digest that is the file's name, the
        // digest found and the one expected.
        std::vector<std::string> says;
    };
    // Rows with an empty sha give no digest, so they must fail by form or content. disk.iso holds
    // the bytes of the good image and is refused for its name alone. The wrong digest is tried on
    // the xz, ZIP and raw forms.
    const std::vector<Case> cases = {
        {made("cut.img.xz", xz.substr(0, xz.size() / 2)), "", {}, {"is truncated"}},
        {made("bad.img.xz", damaged), "", {}, {"is damaged"}},
        {made("text.img.xz", "a plain text file\n"), "", {}, {"is not xz data"}},
        {made("empty.img.xz", ""), "", {}, {"is empty"}},
        {made("disk.iso", *image_),
         "",
         {},
         {"disk.iso is not an image file: give a .img, .img.xz or .zip file"}},
        {source("disk.img.xz"), "", wrong, {"disk.img.xz", *sha_, wrong}},
        {source("disk.zip"), "", wrong, {"disk.zip", *sha_, wrong}},
        {source("disk.img"), "", wrong, {"disk.img", *sha_, wrong}},
        {scratch_.path() / "none.zip", "disk.img", {}, {"holds no image: no member disk.img"}},
        {scratch_.path() / "two.zip", "", {}, {"holds 2 .img files (a.img, b.img)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.filename().string());
        try {
            extract_image(c.source, out_ / "B.BUILDING.img", c.hint, c.sha);
            // Reached only if nothing was thrown; an exception of another type escapes the catch
            // and fails the test through GoogleTest.
            ADD_FAILURE() << "accepted";
        } catch (const ImageFileError& e) {
            for (const auto& text : c.says) {
                EXPECT_THAT(e.what(), HasSubstr(text));
            }
        }
        // A digest is known only after the last byte is read, so output written before that must
        // be gone as well.
        EXPECT_THAT(names_in(out_), IsEmpty());
    }
}

TEST_F(ImageFileTest, ADamagedZipMemberOrACancelledBuildLeavesNothing) {
    std::string stored(2 * kMiB, 's');
    const fs::path zip = scratch_.path() / "stored.zip";
    // Stored without compression, the member's bytes stand in the archive as they are, so one can
    // be changed by its position.
    make_archive(zip, {file_item("disk.img", stored)}, /*store=*/true);
    std::string bytes = read_file(zip);
    // The member's name has no run of three s, so the search finds the data, and 1 MiB further is
    // the middle of its 2 MiB. The length stays right; only the CRC-32 recorded in the ZIP no
    // longer fits.
    bytes[bytes.find("sss") + kMiB] = 't';
    testing::write_bytes(zip, bytes);
    // No digest is passed, so the damage has to be found from the archive itself.
    EXPECT_THROW(extract_image(zip, out_ / "disk.img"), std::runtime_error);
    EXPECT_THAT(names_in(out_), IsEmpty());

    CancelEvent cancel;
    // Set before the calls, so the result does not depend on timing.
    cancel.cancel();
    for (const char* name : {"disk.img", "disk.img.xz", "disk.zip"}) {
        EXPECT_THROW(extract_image(source(name), out_ / "disk.img", "", std::nullopt, &cancel),
                     ExtractionCancelled)
            << name;
    }
    EXPECT_THAT(names_in(out_), IsEmpty());
}

TEST(ImageFile, NamesTellTheForm) {
    // The last suffix decides, in either letter case: master.img.zip is a ZIP. An xz file needs
    // .img before .xz, so raspios.xz has no form.
    const std::vector<std::pair<std::string, std::optional<ImageForm>>> forms = {
        {"raspios.img", ImageForm::raw},   {"raspios.IMG", ImageForm::raw},
        {"raspios.img.xz", ImageForm::xz}, {"raspios.img.XZ", ImageForm::xz},
        {"raspios.zip", ImageForm::zip},   {"master.img.zip", ImageForm::zip},
        {"raspios.xz", std::nullopt},      {"raspios.iso", std::nullopt},
        {"raspios.img.gz", std::nullopt},  {"img", std::nullopt},
    };
    for (const auto& [name, form] : forms) {
        EXPECT_EQ(image_form(name), form) << name;
        EXPECT_EQ(is_image_file(name), form.has_value()) << name;
    }
    // The member is the archive's name without .zip, with .img added only where it is lacking:
    // raspios.zip gives raspios.img, while master.IMG.ZIP gives master.IMG with its letter case
    // kept.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"raspios.zip", "raspios.img"},
        {"master.img.zip", "master.img"},
        {"master.IMG.ZIP", "master.IMG"},
        {"master.img", "master.img"},
    };
    for (const auto& [archive, member] : members) {
        EXPECT_EQ(image_member_name(archive), member) << archive;
    }
}

}  // namespace
}  // namespace hotspot
