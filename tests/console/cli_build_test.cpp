// Whole builds through the console installer, run as a user runs it: the
// built executable with a data folder of its own, a loopback content server,
// the stand-in emulator and guest for the three boots, real loop devices,
// exFAT and mounts (--root) and the flasher for the card.

#include "support/cli_build.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "host/mount.hpp"
#include "support/archive_maker.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "transfer/download.hpp"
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

TEST_F(CliBuild, BuildsWithContentThenFromTheCacheOntoACard) {
    const auto r = cli(options("B"));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(images(), ElementsAre("B.img")) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Image creation successful."));
    EXPECT_THAT(summary_stages(r.out), ElementsAre("[1/5]", "[2/5]", "[3/5]", "[4/5]", "[5/5]"))
        << r.out;
    expect_no_password(r);
    EXPECT_THAT(temp_left(), IsEmpty());
    // Shrunk to the content's need in whole gigabytes, with every partition
    // inside the file, the data partition readable as it is and the empty
    // space left as holes.
    EXPECT_EQ(fs::file_size(build_ / "B.img"), 1000000000U);
    expect_sparse_image(build_ / "B.img", expect_sound_image(build_ / "B.img"));
    EXPECT_EQ(expect_side_receipt(build_ / "B.img").choices.value("wifi_country", "(missing)"),
              "FR");
    // The decoded branding reached the guest.
    EXPECT_EQ(read_file(scratch_.path() / "guest/tmp/logo.png"), "logo");
    EXPECT_EQ(read_file(scratch_.path() / "guest/tmp/style.css"), "body {}");
    // The bundle's extra vars carry the time zone's country when none is given.
    const auto wifi_country = [&] {
        const auto vars = nlohmann::json::parse(
            read_file(scratch_.path() / "guest/var/lib/ansible/local/extra_vars.json"));
        return vars.value("wifi_country", std::string("(missing)"));
    };
    EXPECT_EQ(wifi_country(), "FR");

    // The same build again, onto a card holding one FAT partition: every
    // download comes from the cache.
    make_sparse_file(scratch_.path() / "card", 2048 * kMiB);
    LoopDevice card(scratch_.path() / "card");
    partition(card.path(), "label: dos\nstart=2048, type=c\n");
    auto gets_expected = gets();
    gets_expected.emplace_back("GET /catalog.yml");
    auto onto_card = options("B2");
    onto_card.insert(onto_card.end(), {"--sdcard", card.path(), "--wifi-country", "sn"});
    const auto written = cli(onto_card);
    ASSERT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(gets(), gets_expected);
    const fs::path cache = get_cache(build_);
    for (const auto& reused : {std::string("base image ZIP file"), (cache / "mathews.apk").string(),
                               (cache / "wikipedia_test.zim").string()}) {
        EXPECT_THAT(written.out, HasSubstr("Reusing already downloaded " + reused));
    }
    EXPECT_THAT(written.out, HasSubstr("Done writing and verifying."));
    EXPECT_EQ(wifi_country(), "SN");
    EXPECT_THAT(summary_stages(written.out),
                ElementsAre("[1/6]", "[2/6]", "[3/6]", "[4/6]", "[5/6]", "[6/6]"))
        << written.out;
    EXPECT_THAT(images(), ElementsAre("B.img", "B2.img"));
    EXPECT_EQ(read_bytes(card.path(), 0, 4 * kMiB), read_bytes(build_ / "B2.img", 0, 4 * kMiB));
    expect_no_password(written);

    // The receipt reads back from the card and from the image, and a byte
    // changed in a content file on the card is named.
    const auto receipt = [&](const std::string& target) {
        return run_program({HOTSPOT_EXECUTABLE, "receipt", target},
                           {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()}});
    };
    for (const std::string& target : {card.path(), (build_ / "B2.img").string()}) {
        const auto checked = receipt(target);
        EXPECT_EQ(checked.status, 0) << target << "\n" << checked.out << checked.err;
        EXPECT_THAT(checked.out, HasSubstr("PASS item")) << checked.out;
        EXPECT_THAT(checked.out, HasSubstr("packages/wikipedia_test.zim")) << checked.out;
    }
    {
        // The card's data partition, reached as the build reaches an image's.
        const auto range = data_partition_range(build_ / "B2.img", kRootSize);
        const fs::path mnt = scratch_.path() / "card-data";
        fs::create_directories(mnt);
        const auto edited = run_program(
            {"/bin/sh", "-c",
             fmt::format("dev=$(losetup --offset {} --sizelimit {} --find --show '{}') && "
                         "mount -t exfat \"$dev\" '{}' && printf X | dd of='{}/packages/"
                         "wikipedia_test.zim' bs=1 seek=4 conv=notrunc status=none; "
                         "umount '{}'; losetup --detach \"$dev\"",
                         range.offset, range.size, card.path(), mnt.string(), mnt.string(),
                         mnt.string())});
        ASSERT_EQ(edited.status, 0) << edited.out << edited.err;
    }
    const auto changed = receipt(card.path());
    EXPECT_EQ(changed.status, 1) << changed.out << changed.err;
    EXPECT_THAT(changed.out, HasSubstr("FAIL file packages/wikipedia_test.zim")) << changed.out;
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
        // The home page made at the start, among the rest.
        EXPECT_THAT(temp_left(), IsEmpty()) << c.log_has;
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
    expect_sparse_image(build_ / "B.img", expect_sound_image(build_ / "B.img"));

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
    // Started with sudo by the user whose build folder it is.
    constexpr unsigned kUser = 4242;
    ASSERT_EQ(::chown(build_.c_str(), kUser, kUser), 0);
    // Pauses of 3 seconds keep the data partition mounted when the signal comes.
    const auto r = cli(options("B"), "Processing downloaded content onto data partition", "3000",
                       {{"SUDO_UID", std::to_string(kUser)}, {"SUDO_GID", std::to_string(kUser)}});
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
    // What the build left is the user's, to build again or remove.
    for (const fs::path& path :
         {build_ / "B.BUILDING.img", get_cache(build_), get_cache(build_) / "master.img.zip"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kUser) << path;
    }
}

}  // namespace
}  // namespace hotspot::testing
