/*
 * Builds small partitioned disk images with shell tools and checks what check_master_file reports
 * for them. One test expects the same sizes from a raw, an xz and a zip copy of one image; the
 * other feeds it unsuitable files and matches the text of the NotAMasterImage it throws. Both
 * write into the fixture's scratch folder, so file names within a test must differ.
 */
#include "pipeline/master_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/archive_maker.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::uint64_t kMiB = 1048576;
// Leaves room for the whole table: partition 3 ends at (16385 + 20000) * 512 = 18629120 bytes,
// below 25165824.
constexpr std::uint64_t kSize = 24 * kMiB;
// The data partition starts one sector past a multiple of 128 sectors, as
// builds place it after a root partition of 16384 sectors.
constexpr const char* kMaster =
    "label: dos\nstart=2048, size=8192, type=c\nstart=10240, size=6144, type=83\n"
    "start=16385, size=20000, type=7\n";

std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MasterFile : public ::testing::Test {
  protected:
    // A sparse image of `size` bytes partitioned by the sfdisk script (on a
    // file of `table_size` when it is larger: an image cut short).
    fs::path image(const std::string& name, const std::string& script, std::uint64_t size = kSize,
                   std::uint64_t table_size = 0) const {
        // The name and script go into the shell command inside single quotes, and the script is
        // also printf's format, so neither may hold a quote and the script no percent sign.
        fs::path file = scratch_.path() / name;
        const std::string f = file.string();
        std::string command =
            "truncate -s " + std::to_string(std::max(size, table_size)) + " '" + f + "'";
        if (!script.empty()) {
            command += " && printf '" + script +
                       "' | sfdisk --quiet --no-reread --no-tell-kernel '" + f + "'";
        }
        // Shrinking comes after sfdisk has written the table, so the table can describe partitions
        // that reach past the final end of the file.
        command += " && truncate -s " + std::to_string(size) + " '" + f + "'";
        const auto made = testing::run_program({"/bin/sh", "-c", command});
        EXPECT_EQ(made.status, 0) << made.err;
        return file;
    }
    fs::path xz(const fs::path& file) const {
        // The -k keeps the raw image, which the caller still checks after compressing it.
        const auto made = testing::run_program({"/usr/bin/xz", "-k", "-T1", "-1", file.string()});
        EXPECT_EQ(made.status, 0) << made.err;
        return file.string() + ".xz";
    }

    testing::ScratchFolder scratch_;
};

TEST_F(MasterFile, TheTableGivesTheRootPartitionSizeInEveryForm) {
    const fs::path raw = image("master.img", kMaster);
    const fs::path zip = scratch_.path() / "master.img.zip";
    testing::make_archive(zip, {testing::file_item("readme.txt", "notes"),
                                testing::file_item("master.img", read_file(raw))});
    for (const fs::path& file : {raw, xz(raw), zip}) {
        SCOPED_TRACE(file.filename().string());
        const MasterFacts facts = check_master_file(file, "master.img");
        EXPECT_EQ(facts.image_size, kSize);
        // The expected size runs from sector 0 to the end of partition 2 (10240 + 6144 = 16384),
        // not just that partition's own 6144 sectors.
        EXPECT_EQ(facts.root_partition_size, 16384U * 512U);
    }
}

TEST_F(MasterFile, AFileThatIsNoMasterIsRefusedWithTheReason) {
    const std::string two = "label: dos\nstart=2048, size=8192, type=c\nstart=10240, type=83\n";
    // Sector 16400 is not one past a multiple of 128; the next such place is 129 * 128 + 1 =
    // 16513, the sector named in the expected message.
    const std::string misplaced =
        "label: dos\nstart=2048, size=8192, type=c\nstart=10240, size=6144, type=83\n"
        "start=16400, size=20000, type=7\n";
    const fs::path cut = xz(image("cut.img", kMaster));
    std::string cut_bytes = read_file(cut);
    // Losing the last 100 bytes leaves the xz stream without its end.
    cut_bytes.resize(cut_bytes.size() - 100);
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << cut_bytes;
    const fs::path two_images = scratch_.path() / "two.zip";
    testing::make_archive(two_images,
                          {testing::file_item("a.img", "a"), testing::file_item("b.img", "b")});
    // Apart from the fault under test, the images use valid tables where they can: master.iso
    // fails on its name alone. For small.img, partition 3 also ends past the image, yet the lack
    // of room after 16384 * 512 = 8388608 bytes is the reason expected.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {image("master.iso", kMaster),
         "master.iso is not an image file: give a .img, .img.xz or .zip file"},
        {image("blank.img", ""),
         "blank.img is not a master image: it holds no DOS partition table"},
        {image("two.img", two),
         "two.img is not a master image: its partition table has no data "
         "partition 3"},
        {image("misplaced.img", misplaced),
         "its data partition 3 starts at sector 16400, where builds look for it at sector 16513"},
        {image("short.img", kMaster, 16 * kMiB, kSize),
         "its partition 3 ends at byte 18629120, past the image's end (16777216)"},
        {image("small.img", kMaster, 10 * kMiB, kSize),
         "its 10485760 bytes leave no room for a data partition after 8388608 bytes"},
        {cut, "cut.img.xz is damaged"},
        {two_images, "two.zip holds 2 .img files (a.img, b.img)"},
    };
    for (const auto& [file, reason] : cases) {
        try {
            check_master_file(file);
            ADD_FAILURE() << file << " was taken";
        } catch (const NotAMasterImage& e) {
            EXPECT_THAT(e.what(), HasSubstr(reason));
        }
    }
}

}  // namespace
}  // namespace hotspot
