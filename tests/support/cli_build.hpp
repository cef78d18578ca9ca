#pragma once

// Whole builds through the console installer, run as a user runs it: the
// built executable with a data folder of its own, a loopback content server,
// the stand-in emulator and guest for the three boots, real loop devices,
// exFAT and mounts (--root) and the flasher for the card.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/mount.hpp"
#include "receipt/receipt.hpp"
#include "support/allocation.hpp"
#include "support/archive_maker.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "support/zim_maker.hpp"
#include "util/files.hpp"

namespace hotspot::testing {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kMiB = 1048576;
// Used both to lay out the master image and as root_partition_size in contents.json. The two have
// to agree, or the data partition would be looked for at the wrong offset.
inline constexpr std::uint64_t kRootSize = 16 * kMiB;
// Image sizes are read from qemu-img in GiB, and the emulator takes powers
// of two only.
inline constexpr std::uint64_t kMasterSize = 1024 * kMiB;
// Both passwords are unusual strings, so finding one in the output or a receipt means a leak and
// not a chance match.
inline const std::string kWifiPassword = "wifi-Secret-4711";
inline const std::string kAdminPassword = "admin-Secret-0815";

// Where make_master_image puts the root partition, and where it ends: the
// data partition's place.
inline constexpr std::uint64_t kRootStart = std::uint64_t{10240} * 512;
inline const std::uint64_t kRootEnd = get_start_offset(kRootSize, kMasterSize).offset;

// The root partition's bytes in the master: a 4 KiB block of data every
// 64 KiB and zeros between, as a file system strews its blocks.
inline std::string root_partition_bytes() {
    constexpr std::size_t kBlock = 4096;
    std::string bytes(kRootEnd - kRootStart, '\0');
    for (std::size_t at = 0, n = 0; at + kBlock <= bytes.size(); at += 16 * kBlock, ++n) {
        for (std::size_t i = 0; i < kBlock; ++i) {
            bytes[at + i] = static_cast<char>(1 + (n * 31 + i) % 251);
        }
    }
    return bytes;
}

// A file that cannot be opened reads as an empty string, without an error here.
inline std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content server (made once for the suite): master images, the Math
// Mathews APK, a ZIM package and a catalog offering it beside another one.
class CliBuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!running_as_root()) {
            return;
        }
        served_ = new ScratchFolder();
        const fs::path root = served_->path();
        make_master_image(root / "master.img", kMasterSize, kRootSize);
        {
            std::fstream image(root / "master.img",
                               std::ios::in | std::ios::out | std::ios::binary);
            const std::string strewn = root_partition_bytes();
            image.seekp(static_cast<std::streamoff>(kRootStart));
            image.write(strewn.data(), static_cast<std::streamsize>(strewn.size()));
        }
        zip_image(root / "master.img", "master.img", root / "master.img.zip");
        // Its data partition holds no file system: the mount test fails.
        make_sparse_file(root / "blank.img", 64 * kMiB);
        zip_image(root / "blank.img", "blank.img", root / "blank.img.zip");
        served_->write("mathews.apk", "mathews apk");
        // A real ZIM, whose illustration the build lays out for its card.
        make_zim(root / "zim-work", root / "wiki.zim", "wikipedia_test");
        served_->write("vikidia.zim", "ZIM vikidia test");
        server_ = new HttpServer(root);
        std::string catalog = "all:\n";
        for (const auto& [id, file] :
             {std::pair{"wikipedia_test", "wiki.zim"}, std::pair{"vikidia_test", "vikidia.zim"}}) {
            const fs::path zim = root / file;
            catalog += fmt::format(
                "  {0}:\n    name: {0}\n    description: Test encyclopedia\n"
                "    version: '2024-05'\n    language: eng\n    id: {0}.quarn_2024-05\n"
                "    langid: {0}\n    url: {1}\n    sha256sum: {2}\n    size: {3}\n"
                "    type: zim\n",
                id, server_->url(std::string("/") + file), get_checksum(zim), fs::file_size(zim));
        }
        served_->write("catalog.yml", catalog);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete served_;
        server_ = nullptr;
        served_ = nullptr;
    }

    void SetUp() override {
        if (!running_as_root()) {
            // GTEST_SKIP returns from SetUp, and GoogleTest then does not run the test body.
            GTEST_SKIP() << "loop devices and mounts need root";
        }
        const fs::path data = scratch_.path() / "data";
        // This also creates the data folder itself, which the links below need as their parent.
        fs::create_directories(data / "vexpress-boot");
        scratch_.write("data/vexpress-boot/zImage", "kernel");
        scratch_.write("data/vexpress-boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        const fs::path repo_data = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data";
        // The repository's folder and the system tools are linked, not copied, so they have to
        // exist on the machine that runs the tests.
        fs::create_directory_symlink(repo_data / "corvelle", data / "corvelle");
        fs::create_symlink("/usr/bin/aria2c", data / "aria2c");
        fs::create_symlink("/usr/bin/qemu-img", data / "qemu-img");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
        fs::create_symlink(HOTSPOT_STANDIN_QEMU, data / "qemu-system-arm");
        fs::create_directories(data / "etcher-cli");
        fs::create_symlink(HOTSPOT_FLASHER, data / "etcher-cli" / "balena-etcher");
        // Writes the contents.json of the data folder; a test that needs another image calls
        // use_master again before it runs the program.
        use_master("master.img.zip");
        settings_ = scratch_.write(
            "settings.json", nlohmann::json{{"catalog_url", server_->url("/catalog.yml")}}.dump());

        // What the master image's creation left in the guest.
        fs::create_directories(scratch_.path() / "guest/var/lib/ansible");
        fs::create_directories(scratch_.path() / "guest/var/www/home");
        scratch_.write("guest.json",
                       nlohmann::json{{"root", (scratch_.path() / "guest").string()}}.dump());

        scratch_.write("logo.png", "logo");
        scratch_.write("favicon.png", "favicon");
        scratch_.write("style.css", "body {}");
        // The archive's own top folder "resources" is kept when it is unpacked, hence the path
        // edupi_resources/resources/maths/lesson-1.txt in expect_sound_image.
        make_archive(scratch_.path() / "resources.zip",
                     {dir_item("resources/"), dir_item("resources/maths/"),
                      file_item("resources/maths/lesson-1.txt", "fractions")});
        fs::create_directories(build_);
    }

    // The data folder's master image is the served file `name`.
    void use_master(const std::string& name) {
        const fs::path served = served_->path() / name;
        // Starts from the fixture's file on each call, so entries other than the two replaced
        // below keep their values and a second call carries nothing over from the first.
        auto contents = nlohmann::json::parse(
            read_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content/contents.json"));
        // The checksum and archive_size describe the ZIP as downloaded, while expanded_size and
        // root_partition_size describe the raw image inside it and are the master's constants for
        // whichever name is given.
        contents["hotspot_master_image"] = {
            {"url", server_->url("/" + name)},  {"name", name},
            {"checksum", get_checksum(served)}, {"archive_size", fs::file_size(served)},
            {"expanded_size", kMasterSize},     {"root_partition_size", kRootSize}};
        const fs::path apk = served_->path() / "mathews.apk";
        contents["mathews_apk"] = {{"url", server_->url("/mathews.apk")},
                                   {"name", "mathews.apk"},
                                   {"checksum", get_checksum(apk)},
                                   {"archive_size", fs::file_size(apk)},
                                   {"expanded_size", fs::file_size(apk)}};
        scratch_.write("data/contents.json", contents.dump(4));
    }

    // The options of a build with content and branding.
    std::vector<std::string> options(const std::string& filename) const {
        return {"--root", "--name", "Test Hotspot", "--timezone", "Europe/Paris", "--language",
                "fr", "--wifi-pwd", kWifiPassword, "--admin-account", "admin", kAdminPassword,
                "--mathews", "yes", "--zim-install", "wikipedia_test", "--edupi", "yes",
                "--edupi-resources", (scratch_.path() / "resources.zip").string(), "--logo",
                (scratch_.path() / "logo.png").string(), "--favicon",
                (scratch_.path() / "favicon.png").string(), "--css",
                (scratch_.path() / "style.css").string(), "--size", "2GiB", "--ram", "256m",
                // The tests read the calls and the guest's console in the log.
                "--verbose", "--build-dir", build_.string(), "--filename", filename};
    }

    // Runs `quarn-hotspot cli` with the fixture's data folder and every fixed
    // pause cut to nothing (or to `pause_ms`).
    ProgramResult cli(std::vector<std::string> args, const std::string& interrupt_when = "",
                      const std::string& pause_ms = "0",
                      std::map<std::string, std::string> environment = {}) {
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "cli"});
        environment.insert(
            {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()},
             {"QUARN_HOTSPOT_SETTINGS", settings_},
             {"QUARN_HOTSPOT_PAUSE_MS", pause_ms},
             {"QUARN_STANDIN_GUEST", (scratch_.path() / "guest.json").string()},
             // Its own temporary folder, which every build must leave as it found it.
             {"TMPDIR", temp_.path().string()},
             // Elevation stand-ins for the card writer.
             {"PATH",
              fs::path(HOTSPOT_TEST_STANDINS).string() + "/etcher:" + std::getenv("PATH")}});
        return run_program(args, environment, interrupt_when);
    }

    std::vector<std::string> images() const { return image_files(build_); }

    // Keeps the GET requests in the order the server lists them and leaves out other methods such
    // as HEAD, so a test can tell what was really fetched.
    static std::vector<std::string> gets() {
        std::vector<std::string> out;
        for (const auto& request : server_->requests()) {
            if (request.starts_with("GET ")) {
                out.push_back(request);
            }
        }
        return out;
    }

    static void expect_no_password(const ProgramResult& r) {
        // Both output streams are searched for both passwords, and a failure prints the stream
        // concerned.
        for (const auto& secret : {kWifiPassword, kAdminPassword}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        }
    }

    // The table and the data partition's file system are clean, and the
    // partition mounts as it is with the build's content on it. Returns the
    // bytes of each file on it.
    std::map<std::string, std::string> expect_sound_image(const fs::path& image_or_card) const {
        const ImageDisk disk(image_or_card);
        const auto table = disk.verify_table();
        EXPECT_EQ(table.status, 0) << table.output;
        // sfdisk reports a partition past the disk's end but still exits with 0.
        EXPECT_THAT(table.output, ::testing::HasSubstr("No errors detected."));
        EXPECT_THAT(table.output, ::testing::Not(::testing::HasSubstr("greater than the maximum")))
            << table.output;
        const auto fsck = disk.check_data();
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        std::map<std::string, std::string> files;
        EXPECT_THAT(
            disk.data_tree(scratch_.path() / "mnt", &files),
            ::testing::ElementsAre(
                "edupi_resources", "edupi_resources/resources", "edupi_resources/resources/maths",
                "edupi_resources/resources/maths/lesson-1.txt", "hotspot-pictures",
                "hotspot-pictures/wikipedia_test.png", "hotspot-receipt.html",
                "hotspot-receipt.json", "mathews", "mathews/mathews.apk", "packages",
                "packages/wikipedia_test.zim"));
        EXPECT_EQ(files["packages/wikipedia_test.zim"], read_file(served_->path() / "wiki.zim"));
        EXPECT_EQ(files["hotspot-pictures/wikipedia_test.png"],
                  read_file(served_->path() / "zim-work/site/icon.png"));
        EXPECT_EQ(files["edupi_resources/resources/maths/lesson-1.txt"], "fractions");
        EXPECT_EQ(files["mathews/mathews.apk"], "mathews apk");

        // The receipt lists every other file with its sum, and every item
        // chosen, with no secret anywhere in it.
        const std::string& text = files["hotspot-receipt.json"];
        const Receipt receipt = receipt_from_json(nlohmann::ordered_json::parse(text));
        std::vector<std::string> listed;
        for (const auto& file : receipt.files) {
            listed.push_back(file.path);
            EXPECT_EQ(file.sha256, sha256_of(files[file.path])) << file.path;
        }
        EXPECT_THAT(listed,
                    ::testing::ElementsAre("edupi_resources/resources/maths/lesson-1.txt",
                                           "hotspot-pictures/wikipedia_test.png",
                                           "mathews/mathews.apk", "packages/wikipedia_test.zim"));
        EXPECT_THAT(item_ids(receipt),
                    ::testing::ElementsAre("hotspot_master_image", "edupi_resources", "mathews_apk",
                                           "wikipedia_test"));
        EXPECT_EQ(receipt.choices["name"], "Test Hotspot");
        EXPECT_EQ(receipt.choices["wifi_password_set"], true);
        for (const auto& secret : {kWifiPassword, kAdminPassword}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
        }
        EXPECT_THAT(files["hotspot-receipt.html"], ::testing::HasSubstr("wikipedia_test"));
        return files;
    }

    // A finished image keeps its empty space as holes, from the master's
    // extraction on: it takes the room of the root partition's data, of the
    // files on its data partition and of the file systems' own records,
    // far from its size. Its root partition still reads as the master's.
    static void expect_sparse_image(const fs::path& image,
                                    const std::map<std::string, std::string>& files) {
        if (!keeps_holes(image.parent_path())) {
            GTEST_SKIP() << image.parent_path() << " is on a file system without holes";
        }
        const std::string root = root_partition_bytes();
        EXPECT_TRUE(read_bytes(image, kRootStart, root.size()) == root)
            << image << ": the root partition reads otherwise than in the master";
        std::uint64_t placed = 0;  // written through exFAT's pages: 4 KiB at least
        for (const auto& [path, bytes] : files) {
            placed += (bytes.size() + 4095) / 4096 * 4096;
        }
        // The partition table, and what mkfs.exfat writes whole, zeros
        // included: the boot region, the FAT, the bitmap, the upcase table
        // and the root directory (about 2.2 MB on these images).
        constexpr std::uint64_t kMetadata = 4 * kMiB;
        const std::uint64_t allocated = allocated_bytes(image);
        EXPECT_LE(allocated, sparse_room(root) + placed + kMetadata)
            << image << ": " << allocated << " bytes allocated of " << fs::file_size(image)
            << "; root partition data " << sparse_room(root) << ", placed " << placed;
    }

    static std::vector<std::string> item_ids(const Receipt& receipt) {
        std::vector<std::string> ids;
        for (const auto& item : receipt.items) {
            ids.push_back(item.id);
        }
        return ids;
    }

    // get_checksum works on a file, so the bytes go through a temporary one. The result is
    // computed before the scratch folder is destroyed.
    static std::string sha256_of(const std::string& bytes) {
        ScratchFolder folder;
        return get_checksum(folder.write("bytes", bytes));
    }

    // Beside the image, the receipt also states the image's size and sum.
    static Receipt expect_side_receipt(const fs::path& image) {
        // For "card.img" this is "card.receipt.json" in the same folder.
        const fs::path side = image.parent_path() / (image.stem().string() + ".receipt.json");
        EXPECT_TRUE(fs::exists(side)) << side;
        // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
        // returned, so a missing receipt ends here with an empty one.
        if (!fs::exists(side)) {
            return {};
        }
        Receipt receipt = read_receipt(side);
        EXPECT_EQ(receipt.image_name, image.filename().string());
        EXPECT_EQ(receipt.image_size, fs::file_size(image));
        EXPECT_EQ(receipt.image_sha256, get_checksum(image));
        return receipt;
    }

    // Plain pointers let the suite hooks decide when the two are created and destroyed, which
    // static objects would not allow.
    inline static ScratchFolder* served_ = nullptr;
    inline static HttpServer* server_ = nullptr;

    // What the builds left in their temporary folder.
    std::vector<std::string> temp_left() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    ScratchFolder scratch_;
    ScratchFolder temp_;
    fs::path build_ = scratch_.path() / "build";
    // Set in SetUp from what writing settings.json returns, and passed on by cli() as
    // QUARN_HOTSPOT_SETTINGS.
    std::string settings_;
};

}  // namespace hotspot::testing
