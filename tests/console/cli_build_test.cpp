// Whole builds through the console installer, run as a user runs it: the
// built executable with a data folder of its own, a loopback content server,
// the stand-in emulator and guest for the three boots, real loop devices,
// exFAT and mounts (--root) and the flasher for the card.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content/download.hpp"
#include "host/mount.hpp"
#include "support/archive_maker.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/rules.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kRootSize = 16 * kMiB;
// Image sizes are read from qemu-img in GiB, and the emulator takes powers
// of two only.
constexpr std::uint64_t kMasterSize = 1024 * kMiB;
const std::string kWifiPassword = "wifi-Secret-4711";
const std::string kAdminPassword = "admin-Secret-0815";

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stage numbers of the closing summary ("[1/5]", ...), in order.
std::vector<std::string> summary_stages(const std::string& out) {
    std::vector<std::string> stages;
    const auto summary = out.rfind("TOTAL: ");
    const std::regex stage(R"(\[(\d)/(\d)\] )");
    const std::string before = out.substr(0, summary == std::string::npos ? 0 : summary);
    const auto begin = before.rfind("[1/");
    if (begin == std::string::npos) {
        return stages;
    }
    const std::string block = before.substr(begin);
    for (std::sregex_iterator it(block.begin(), block.end(), stage), end; it != end; ++it) {
        stages.push_back(it->str(0).substr(0, it->length(0) - 1));
    }
    return stages;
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
        zip_image(root / "master.img", "master.img", root / "master.img.zip");
        // Its data partition holds no file system: the mount test fails.
        make_sparse_file(root / "blank.img", 64 * kMiB);
        zip_image(root / "blank.img", "blank.img", root / "blank.img.zip");
        served_->write("mathews.apk", "mathews apk");
        served_->write("wiki.zim", "ZIM wikipedia test");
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
            GTEST_SKIP() << "loop devices and mounts need root";
        }
        const fs::path data = scratch_.path() / "data";
        fs::create_directories(data / "vexpress-boot");
        scratch_.write("data/vexpress-boot/zImage", "kernel");
        scratch_.write("data/vexpress-boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        const fs::path repo_data = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data";
        fs::create_directory_symlink(repo_data / "corvelle", data / "corvelle");
        fs::create_symlink("/usr/bin/aria2c", data / "aria2c");
        fs::create_symlink("/usr/bin/qemu-img", data / "qemu-img");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
        fs::create_symlink(HOTSPOT_STANDIN_QEMU, data / "qemu-system-arm");
        fs::create_directories(data / "etcher-cli");
        fs::create_symlink(HOTSPOT_FLASHER, data / "etcher-cli" / "balena-etcher");
        use_master("master.img.zip");
        settings_ = scratch_.write("settings.json",
                                   json{{"catalog_url", server_->url("/catalog.yml")}}.dump());

        // What the master image's creation left in the guest.
        fs::create_directories(scratch_.path() / "guest/var/lib/ansible");
        fs::create_directories(scratch_.path() / "guest/var/www/home");
        scratch_.write("guest.json", json{{"root", (scratch_.path() / "guest").string()}}.dump());

        scratch_.write("logo.png", "logo");
        scratch_.write("favicon.png", "favicon");
        scratch_.write("style.css", "body {}");
        make_archive(scratch_.path() / "resources.zip",
                     {dir_item("resources/"), dir_item("resources/maths/"),
                      file_item("resources/maths/lesson-1.txt", "fractions")});
        fs::create_directories(build_);
    }

    // The data folder's master image is the served file `name`.
    void use_master(const std::string& name) {
        const fs::path served = served_->path() / name;
        auto contents =
            json::parse(read_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content/contents.json"));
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
        return {"--root",
                "--name",
                "Test Hotspot",
                "--timezone",
                "Europe/Paris",
                "--language",
                "fr",
                "--wifi-pwd",
                kWifiPassword,
                "--admin-account",
                "admin",
                kAdminPassword,
                "--mathews",
                "yes",
                "--zim-install",
                "wikipedia_test",
                "--edupi",
                "yes",
                "--edupi-resources",
                (scratch_.path() / "resources.zip").string(),
                "--logo",
                (scratch_.path() / "logo.png").string(),
                "--favicon",
                (scratch_.path() / "favicon.png").string(),
                "--css",
                (scratch_.path() / "style.css").string(),
                "--size",
                "2GiB",
                "--ram",
                "256m",
                "--build-dir",
                build_.string(),
                "--filename",
                filename};
    }

    // Runs `quarn-hotspot cli` with the fixture's data folder and every fixed
    // pause cut to nothing (or to `pause_ms`).
    ProgramResult cli(std::vector<std::string> args, const std::string& interrupt_when = "",
                      const std::string& pause_ms = "0") {
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "cli"});
        return run_program(
            args,
            {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()},
             {"QUARN_HOTSPOT_SETTINGS", settings_},
             {"QUARN_HOTSPOT_PAUSE_MS", pause_ms},
             {"QUARN_STANDIN_GUEST", (scratch_.path() / "guest.json").string()},
             // Elevation stand-ins for the card writer.
             {"PATH", fs::path(HOTSPOT_TEST_STANDINS).string() + "/etcher:" + std::getenv("PATH")}},
            interrupt_when);
    }

    std::vector<std::string> images() const { return image_files(build_); }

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
        for (const auto& secret : {kWifiPassword, kAdminPassword}) {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
        }
    }

    // The table and the data partition's file system are clean, and the
    // partition mounts as it is with the build's content on it.
    void expect_sound_image(const fs::path& image_or_card) const {
        const ImageDisk disk(image_or_card);
        const auto table = disk.verify_table();
        EXPECT_EQ(table.status, 0) << table.output;
        // sfdisk reports a partition past the disk's end but still exits with 0.
        EXPECT_THAT(table.output, HasSubstr("No errors detected."));
        EXPECT_THAT(table.output, Not(HasSubstr("greater than the maximum"))) << table.output;
        const auto fsck = disk.check_data();
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        std::map<std::string, std::string> files;
        EXPECT_THAT(disk.data_tree(scratch_.path() / "mnt", &files),
                    ElementsAre("edupi_resources", "edupi_resources/resources",
                                "edupi_resources/resources/maths",
                                "edupi_resources/resources/maths/lesson-1.txt", "mathews",
                                "mathews/mathews.apk", "packages", "packages/wikipedia_test.zim"));
        EXPECT_EQ(files["packages/wikipedia_test.zim"], "ZIM wikipedia test");
        EXPECT_EQ(files["edupi_resources/resources/maths/lesson-1.txt"], "fractions");
        EXPECT_EQ(files["mathews/mathews.apk"], "mathews apk");
    }

    static ScratchFolder* served_;
    static HttpServer* server_;

    ScratchFolder scratch_;
    fs::path build_ = scratch_.path() / "build";
    std::string settings_;
};

ScratchFolder* CliBuild::served_ = nullptr;
HttpServer* CliBuild::server_ = nullptr;

TEST_F(CliBuild, BuildsWithContentThenFromTheCacheOntoACard) {
    const auto r = cli(options("B"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(images(), ElementsAre("B.img")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Image creation successful."));
    EXPECT_THAT(summary_stages(r.out), ElementsAre("[1/5]", "[2/5]", "[3/5]", "[4/5]", "[5/5]"))
        << r.out;
    expect_no_password(r);
    // Shrunk to the content's need in whole gigabytes, with every partition
    // inside the file and the data partition readable as it is.
    EXPECT_EQ(fs::file_size(build_ / "B.img"), 1000000000U);
    expect_sound_image(build_ / "B.img");
    // The decoded branding reached the guest.
    EXPECT_EQ(read_file(scratch_.path() / "guest/tmp/logo.png"), "logo");
    EXPECT_EQ(read_file(scratch_.path() / "guest/tmp/style.css"), "body {}");

    // The same build again, onto a card holding one FAT partition: every
    // download comes from the cache.
    make_sparse_file(scratch_.path() / "card", 2048 * kMiB);
    LoopDevice card(scratch_.path() / "card");
    partition(card.path(), "label: dos\nstart=2048, type=c\n");
    auto gets_expected = gets();
    gets_expected.emplace_back("GET /catalog.yml");
    auto onto_card = options("B2");
    onto_card.insert(onto_card.end(), {"--sdcard", card.path()});
    const auto written = cli(onto_card);
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(gets(), gets_expected);
    const fs::path cache = get_cache(build_);
    for (const auto& reused : {std::string("base image ZIP file"), (cache / "mathews.apk").string(),
                               (cache / "wikipedia_test.zim").string()}) {
        EXPECT_THAT(written.out, HasSubstr("Reusing already downloaded " + reused));
    }
    EXPECT_THAT(written.out, HasSubstr("Done writing and verifying."));
    EXPECT_THAT(summary_stages(written.out),
                ElementsAre("[1/6]", "[2/6]", "[3/6]", "[4/6]", "[5/6]", "[6/6]"))
        << written.out;
    EXPECT_THAT(images(), ElementsAre("B.img", "B2.img"));
    EXPECT_EQ(read_bytes(card.path(), 0, 4 * kMiB), read_bytes(build_ / "B2.img", 0, 4 * kMiB));
    expect_no_password(written);
}

TEST_F(CliBuild, FailedBuildsEndWithStatusFourAndTheirImageAsTheLogSays) {
    struct Case {
        std::string master;
        std::pair<std::string, std::string> option;  // replaces the build's own
        std::string log_has;
        std::vector<std::string> images;
    };
    const std::vector<Case> cases = {
        {"blank.img.zip", {"--name", "Blank"}, "thorough mount procedure failed", {"B.ERROR.img"}},
        {"master.img.zip",
         {"--css", (scratch_.path() / "gone.css").string()},
         fmt::format("Specified file is not available ({})",
                     (scratch_.path() / "gone.css").string()),
         {}},
    };
    for (const auto& c : cases) {
        use_master(c.master);
        fs::remove_all(build_);
        fs::create_directories(build_);
        auto args = options("B");
        *(std::find(args.begin(), args.end(), c.option.first) + 1) = c.option.second;
        const auto r = cli(args);
        EXPECT_EQ(r.status, 4) << c.log_has << "\n" << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(c.log_has));
        EXPECT_THAT(r.out, HasSubstr("TOTAL: "));
        EXPECT_EQ(images(), c.images) << c.log_has;
        expect_no_password(r);
    }
}

TEST_F(CliBuild, AnInterruptDuringABootStopsTheEmulator) {
    const auto r = cli(options("B"), "Booting Linux on physical CPU");
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Build interrupted (SIGINT): stopping it"));
    // The emulator ends on its own after the termination request.
    const std::string image = (build_ / "B.BUILDING.img").string();
    auto left = processes_mentioning(image);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = processes_mentioning(image);
    }
    EXPECT_THAT(left, IsEmpty());
    EXPECT_THAT(images(), ElementsAre("B.BUILDING.img"));
}

TEST_F(CliBuild, AnImageBuiltWithoutShrinkingFitsACardOfItsSize) {
    auto args = options("B");
    args.insert(args.end(), {"--shrink", "no"});
    const auto r = cli(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A card sold as 2 GiB holds a little less; the image is made for that.
    const std::uint64_t card_size = get_hardware_adjusted_image_size(2048 * kMiB);
    ASSERT_EQ(fs::file_size(build_ / "B.img"), card_size);
    expect_sound_image(build_ / "B.img");

    make_sparse_file(scratch_.path() / "card", card_size);
    LoopDevice card(scratch_.path() / "card");
    {
        std::ifstream in(build_ / "B.img", std::ios::binary);
        std::ofstream out(card.path(), std::ios::binary);
        out << in.rdbuf();
    }
    expect_sound_image(card.path());
}

TEST_F(CliBuild, AnInterruptDuringTheCopyLeavesNothingAttachedOrMounted) {
    // Pauses of 3 seconds keep the data partition mounted when the signal comes.
    const auto r = cli(options("B"), "Processing downloaded content onto data partition", "3000");
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    const std::string image = (build_ / "B.BUILDING.img").string();
    // The copy stage's mount is the build's last one (the mount test came first).
    const std::regex mount_call(R"(mount', '-t', 'exfat', '/dev/loop\d+', '([^']+)')");
    std::string folder;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), mount_call), end; it != end; ++it) {
        folder = (*it)[1].str();
    }
    ASSERT_FALSE(folder.empty()) << r.out;
    // The data partition was let go lazily: the kernel finishes once the
    // copy's last file is closed, which the program's end does.
    std::vector<std::string> loops = run_checked({"losetup", "--associated", image});
    for (int i = 0; i < 100 && !loops.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loops = run_checked({"losetup", "--associated", image});
    }
    EXPECT_THAT(loops, IsEmpty());
    std::ifstream mounts("/proc/self/mounts");
    const std::string table((std::istreambuf_iterator<char>(mounts)), {});
    EXPECT_THAT(table, Not(HasSubstr(folder))) << table;
    EXPECT_FALSE(fs::exists(folder));
    auto left = processes_mentioning(image);
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = processes_mentioning(image);
    }
    for (const int pid : left) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        ADD_FAILURE() << "left running: " << std::string((std::istreambuf_iterator<char>(in)), {});
    }
    EXPECT_THAT(images(), ElementsAre("B.BUILDING.img"));
}

}  // namespace
}  // namespace hotspot::testing
