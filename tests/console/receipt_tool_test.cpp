/*
 * Runs the built program's `receipt` command on real disk images and loop devices, and checks its
 * exit status and print-out. The fixture makes a master image for each test; build() fills its
 * data partition and writes a receipt of what lies there, and check() then runs the program on the
 * image or a device. To provoke a failure, a test mounts the partition again and alters files
 * without renewing the receipt, or writes a wrong receipt beside the image. The partition must be
 * unmounted before the program runs. The last test stands apart, with a larger image and an
 * interrupt during the check. All of them need root and are skipped without it.
 */
#include "console/receipt_tool.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "host/mount.hpp"
#include "receipt/receipt.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 16 MiB of root partition in an image of 96 MiB; the data partition's range is worked out from
// these two sizes.
constexpr std::uint64_t kRootSize = 16777216;
constexpr std::uint64_t kImageSize = 100663296;

// The system's tool, so that expected sums don't come from the code under test. It prints the
// digest's 64 hex digits before the file name.
std::string sha256sum(const fs::path& file) {
    return run_checked({"sha256sum", file.string()}).at(0).substr(0, 64);
}

// Real images with an exFAT data partition, checked by the built program.
class ReceiptToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!running_as_root()) {
            // A skip in SetUp() also keeps the test's body from running, so the tests need no
            // check of their own.
            GTEST_SKIP() << "needs root for loop devices and mounts";
        }
        // The file's stem matters: the receipt beside the image is looked for as
        // school.receipt.json.
        image_ = scratch_.path() / "school.img";
        make_master_image(image_, kImageSize, kRootSize);
    }

    // Runs `change` on the image's data partition, mounted read-write.
    void on_partition(const std::function<void(const fs::path&)>& change) const {
        const auto range = get_start_offset(kRootSize, kImageSize);
        const auto access = data_partition_access(Platform::on_linux, LinuxMountWay::root,
                                                  std::chrono::milliseconds(0));
        const auto mounted = access->mount(image_, nullptr, range);
        // A `change` that throws must not leave the image mounted, or the loop device would
        // outlive the test's scratch folder; so unmount first, then pass the exception on.
        try {
            change(mounted.mount_point);
        } catch (...) {
            access->unmount(mounted.mount_point, mounted.device, nullptr);
            throw;
        }
        // Unmounting also writes out what is still cached, so the image file is complete when the
        // next step hashes, copies or checks it.
        access->unmount(mounted.mount_point, mounted.device, nullptr);
    }

    // A built image: a ZIM kept as it is, a ZIP that was extracted, and the
    // receipt made from the partition itself.
    void build() const {
        on_partition([](const fs::path& root) {
            fs::create_directories(root / "packages");
            fs::create_directories(root / "phet/sims");
            write_bytes(root / "packages/wiki.zim", random_bytes(std::size_t{3} << 20));
            write_bytes(root / "phet/index.html", "<p>phet</p>");
            write_bytes(root / "phet/sims/a.html", "<p>a</p>");
            Receipt receipt;
            receipt.program_version = "3.1.0";
            receipt.created = "2026-12-16T17:31:55Z";
            receipt.image_name = "school";
            receipt.choices = {{"name", "school"}};
            // After the three files and before the receipt is written, so that the receipt lists
            // exactly those three and not itself. The tests count on "3 files".
            receipt.files = list_data_files(root, nullptr);
            // The wiki item has the real sum and size of its file, which lies on the partition as
            // downloaded, so it can pass. The phet item describes a ZIP that is not there, only
            // its extracted files, so its sum is made up and the program should answer with a
            // NOTE.
            receipt.items = {
                {"wiki", "Wiki", "2026-11", "fra", sha256sum(root / "packages/wiki.zim"),
                 std::int64_t{3} << 20, "https://example.org/wiki.zim"},
                {"phet", "PhET", "", "", std::string(64, 'e'), 5000, "https://example.org/p.zip"}};
            write_receipt(receipt, root / RECEIPT_FILE);
        });
    }

    static ProgramResult check(const std::string& target) {
        return run_program({HOTSPOT_EXECUTABLE, "receipt", target});
    }

    // Loop devices still over `backing` (the check must leave none).
    // The loop devices still over the file once they had time to go: the
    // exFAT driver (a FUSE daemon) may close the device a moment after the
    // unmount, and its detach is finished by the kernel then.
    static std::vector<std::string> loops_over(const fs::path& backing) {
        const Command list{"losetup", "--noheadings", "--output",
                           "NAME",    "--associated", backing.string()};
        std::vector<std::string> loops = run_checked(list);
        // Asks again every 100 ms, 100 times at most, so about 10 s. It returns as soon as the
        // list is empty; a device still listed after that counts as left behind.
        for (int i = 0; i < 100 && !loops.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            loops = run_checked(list);
        }
        return loops;
    }

    ScratchFolder scratch_;
    fs::path image_;

  private:
};

TEST_F(ReceiptToolTest, PassesABuiltImageWithoutChangingItAndNamesWhatChanged) {
    build();
    // Taken once build() has unmounted the partition, so a later difference can only come from the
    // check itself.
    const std::string before = sha256sum(image_);
    const auto passed = check(image_);
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    EXPECT_THAT(passed.out,
                AllOf(HasSubstr("image \"school\", made on 2026-12-16T17:31:55Z by Quarn Hotspot "
                                "3.1.0"),
                      HasSubstr("2 content items, 3 files"),
                      HasSubstr("PASS item Wiki (wiki): packages/wiki.zim"),
                      HasSubstr("NOTE item PhET (phet): extracted, checked through the "
                                "partition's files"),
                      HasSubstr("All 3 files match the receipt"),
                      HasSubstr("NOTE no school.receipt.json beside the image")));
    EXPECT_THAT(passed.out, Not(HasSubstr("FAIL")));
    // Read-only all the way: not even the volume's dirty mark was written.
    EXPECT_EQ(sha256sum(image_), before);
    EXPECT_THAT(loops_over(image_), IsEmpty());

    // The receipt stays as it was, so it now describes files that differ from those on the
    // partition.
    on_partition([](const fs::path& root) {
        std::string bytes = read_bytes(root / "packages/wiki.zim", 0, std::size_t{3} << 20);
        // Flips one bit just past the first MiB. The size stays 3 MiB, so only reading the content
        // can show the change.
        bytes[1048577] ^= 0x20;
        write_bytes(root / "packages/wiki.zim", bytes);
        fs::remove(root / "phet/sims/a.html");
    });
    const auto failed = check(image_);
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    // The ZIM is reported twice, as an item and as a file, but counts once: with the removed
    // a.html that makes 2 of 3 files.
    EXPECT_THAT(failed.out, AllOf(HasSubstr("FAIL item Wiki (wiki): packages/wiki.zim changed"),
                                  HasSubstr("FAIL file packages/wiki.zim: changed"),
                                  HasSubstr("FAIL file phet/sims/a.html: missing"),
                                  HasSubstr("2 of 3 files changed, missing or unreadable")));
    EXPECT_THAT(failed.out, Not(HasSubstr("FAIL file phet/index.html")));
    EXPECT_THAT(loops_over(image_), IsEmpty());
}

TEST_F(ReceiptToolTest, ChecksACard) {
    build();
    // A copy freezes the image's present state, so the order below matters: one copy before the
    // change and one after it.
    const auto card_of = [&](const std::string& name) {
        fs::path copy = scratch_.path() / name;
        fs::copy_file(image_, copy);
        return copy;
    };
    const fs::path pristine = card_of("pristine.img");
    // The new text is as long as the old one, 11 bytes, so again only the content differs.
    on_partition(
        [](const fs::path& root) { write_bytes(root / "phet/index.html", "<p>PhET</p>"); });
    const fs::path changed = card_of("changed.img");

    for (const auto& [backing, status] : {std::pair{pristine, 0}, std::pair{changed, 1}}) {
        // The loop device plays the card: the program gets a block device's path instead of an
        // image file's. It lives for one turn of the loop.
        const LoopDevice card(backing);
        const auto result = check(card.path());
        EXPECT_EQ(result.status, status) << result.out << result.err;
        EXPECT_THAT(result.out, HasSubstr("Build receipt of " + card.path()));
        // Holds for both cards, since only a phet file was changed.
        EXPECT_THAT(result.out, HasSubstr("PASS item Wiki (wiki): packages/wiki.zim"));
        // A device has no receipt file beside it.
        EXPECT_THAT(result.out, Not(HasSubstr("beside the image")));
        if (status == 1) {
            EXPECT_THAT(result.out, HasSubstr("FAIL file phet/index.html: changed"));
        }
        // Asks for loop devices stacked on the card's device, not for the card itself, which is
        // still attached here.
        EXPECT_THAT(loops_over(card.path()), IsEmpty());
    }
}

TEST_F(ReceiptToolTest, ChecksTheImageAgainstTheReceiptBesideIt) {
    build();
    const fs::path side = scratch_.path() / "school.receipt.json";
    // Only the fields about the image as a whole are set. The list of files comes from the receipt
    // on the partition.
    Receipt receipt;
    receipt.image_name = "school";
    receipt.image_size = kImageSize;
    receipt.image_sha256 = sha256sum(image_);
    write_receipt(receipt, side);
    const auto passed = check(image_);
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    EXPECT_THAT(passed.out, HasSubstr("PASS image: size and SHA-256 match school.receipt.json"));

    // The size still agrees, so only the comparison of sums can fail.
    receipt.image_sha256 = std::string(64, '0');
    write_receipt(receipt, side);
    const auto other_sum = check(image_);
    EXPECT_EQ(other_sum.status, 1);
    EXPECT_THAT(other_sum.out,
                HasSubstr("FAIL image: its SHA-256 differs from school.receipt.json"));
    // A wrong sum for the image doesn't end the run: the partition's files are still checked and
    // reported.
    EXPECT_THAT(other_sum.out, HasSubstr("All 3 files match the receipt"));

    // One sector of 512 bytes more than the file has: 100663808 recorded against 100663296 found.
    receipt.image_size = kImageSize + 512;
    write_receipt(receipt, side);
    const auto other_size = check(image_);
    EXPECT_EQ(other_size.status, 1);
    EXPECT_THAT(other_size.out, HasSubstr(fmt::format("FAIL image: {} bytes, school.receipt.json "
                                                      "records {}",
                                                      kImageSize, kImageSize + 512)));
}

TEST_F(ReceiptToolTest, RefusesWhatItCannotCheck) {
    // The master image as it is: an empty data partition.
    const auto no_receipt = check(image_);
    EXPECT_EQ(no_receipt.status, 1);
    EXPECT_THAT(no_receipt.out + no_receipt.err,
                HasSubstr("No build receipt (hotspot-receipt.json) on the data partition"));

    // Valid JSON, written past write_receipt(), with nothing but the format, so the reader must
    // name the first field it misses.
    on_partition([](const fs::path& root) { write_bytes(root / RECEIPT_FILE, "{\"format\": 1}"); });
    const auto broken = check(image_);
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.out + broken.err, HasSubstr("\"program_version\" is missing"));

    const fs::path two_partitions = scratch_.path() / "two.img";
    make_sparse_file(two_partitions, 16777216);
    const LoopDevice disk(two_partitions);
    // A first partition of 4 MiB and a second over the rest: a readable partition table, but
    // without a data partition.
    partition(disk.path(), "label: dos\n,4MiB,c\n,,83\n");
    const auto no_data = check(two_partitions);
    EXPECT_EQ(no_data.status, 1);
    EXPECT_THAT(no_data.out + no_data.err, HasSubstr("has no data partition"));

    // Drops user, group and extra groups together, so that no right of root's is left to the
    // program.
    const auto not_root =
        run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     HOTSPOT_EXECUTABLE, "receipt", image_.string()});
    EXPECT_EQ(not_root.status, 1);
    EXPECT_THAT(not_root.out + not_root.err, HasSubstr("run it as root"));

    // Without a target the command ends with 0; an unknown option gives 2, which scripts can tell
    // from the 1 of a failed check.
    EXPECT_EQ(run_program({HOTSPOT_EXECUTABLE, "receipt"}).status, 0);
    EXPECT_EQ(run_program({HOTSPOT_EXECUTABLE, "receipt", "--frobnicate", image_.string()}).status,
              2);
    // Covers the refusals above as well: giving up early must release the device too.
    EXPECT_THAT(loops_over(image_), IsEmpty());
}

// Interrupts the program while it hashes and looks for what it should have released. It doesn't
// use the fixture, whose image is too small, so it checks for root itself.
TEST(ReceiptToolInterrupt, LeavesNoMountNorLoopDeviceBehind) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    ScratchFolder scratch;
    const fs::path image = scratch.path() / "big.img";
    // 288 MiB, which leaves room beside the 16 MiB root partition for the 200 MiB file below.
    constexpr std::uint64_t kBigImage = 301989888;
    make_master_image(image, kBigImage, kRootSize);
    // Large enough that hashing it outlasts the way from the header to SIGINT.
    const auto access = data_partition_access(Platform::on_linux, LinuxMountWay::root,
                                              std::chrono::milliseconds(0));
    const auto mounted = access->mount(image, nullptr, get_start_offset(kRootSize, kBigImage));
    const fs::path root = mounted.mount_point;
    // openssl writes the random bytes straight to the partition, so the test never holds the 200
    // MiB in memory.
    run_checked({"openssl", "rand", "-out", (root / "big.zim").string(), "209715200"});
    Receipt receipt;
    receipt.files = list_data_files(root, nullptr);
    write_receipt(receipt, root / RECEIPT_FILE);
    access->unmount(mounted.mount_point, mounted.device, nullptr);

    // SIGINT goes out when this part of the header appears, with the hashing of big.zim still
    // ahead or under way.
    const auto result =
        run_program({HOTSPOT_EXECUTABLE, "receipt", image.string()}, {}, "files on the data");
    EXPECT_EQ(result.status, 130) << result.out << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr("interrupted (SIGINT)"));
    EXPECT_THAT(run_checked({"losetup", "--noheadings", "--associated", image.string()}),
                IsEmpty());
    std::ifstream mounts("/proc/mounts");
    const std::string table((std::istreambuf_iterator<char>(mounts)), {});
    // The blank ends the device's name, so that /dev/loop1 is not found in a line for /dev/loop10.
    EXPECT_THAT(table, Not(HasSubstr(mounted.device + " ")));
}

}  // namespace
}  // namespace hotspot::testing
