#include "pipeline/card_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using testing::ScratchFolder;

// One package line set per (id, type, size, sha256sum).
std::string package(const std::string& id, const std::string& type, long long size,
                    const std::string& sha256sum) {
    return "  " + id + ":\n    name: " + id + "\n    description: d\n    version: '1'\n" +
           "    language: eng\n    id: " + id + "\n    langid: " + id +
           "\n    url: http://127.0.0.1:9/" + id + "\n    sha256sum: " + sha256sum +
           "\n    type: " + type + "\n    size: " + std::to_string(size) + "\n";
}

void use_catalog(const std::string& packages) {
    std::istringstream in("all:\n" + packages);
    set_catalog_cache(Catalogs{load_catalog(in)});
}

// The fixture's master image: a 7 GB root partition, 8 GB expanded, so the
// base image alone needs 8.00104 GB and an 8 GB card (7.76 GB usable) is too small.
class CardPlanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        use_content_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content" / "contents.json");
    }
    static void TearDownTestSuite() { use_content_file(settings().content_file); }
    void TearDown() override { set_catalog_cache(std::nullopt); }

    RecordingLogger logger_;
    ScratchFolder build_;
};

TEST(SmallestCard, TakesTheFirstCardWhoseUsableSizeHoldsTheImage) {
    const std::vector<std::pair<double, std::optional<std::uint64_t>>> cases = {
        {0, 4 * ONE_GB},
        {3880000000.0, 4 * ONE_GB},  // 97 % of 4 GB
        {3880000000.5, 8 * ONE_GB},
        {15520000000.0, 16 * ONE_GB},
        {16000000000.0, 32 * ONE_GB},    // a nominal 16 GB does not fit a 16 GB card
        {245760000000.0, 256 * ONE_GB},  // 96 % above 16 GB
        {245760000001.0, std::nullopt},
    };
    for (const auto& [image, card] : cases) {
        EXPECT_EQ(smallest_card_for(image), card) << image;
    }
}

TEST_F(CardPlanTest, ImageSizeHoldsTheMasterImageThenTheContent) {
    struct Case {
        const char* label;
        std::uint64_t image;
        std::uint64_t physical;
        double required;
        ImageSizeFault fault;
    };
    const std::vector<Case> cases = {
        {"the master image exactly", 8 * ONE_GB, 8 * ONE_GB, 0, ImageSizeFault::none},
        {"a byte under the master image", 8 * ONE_GB - 1, 8 * ONE_GB, 0,
         ImageSizeFault::under_master},
        // Both wrong: the master image is said first.
        {"under both", 4 * ONE_GB, 4 * ONE_GB, 9e9, ImageSizeFault::under_master},
        {"finished image short of the content", 16 * ONE_GB, 9 * ONE_GB, 9e9 + 1,
         ImageSizeFault::short_of_content},
        {"finished image takes the content", 16 * ONE_GB, 9 * ONE_GB, 9e9, ImageSizeFault::none},
        // The image size itself does not count for the content, its finished image does.
        {"large image, small finished one", 32 * ONE_GB, 8 * ONE_GB, 9e9,
         ImageSizeFault::short_of_content},
    };
    for (const auto& c : cases) {
        const ImageSizeCheck check = check_image_size(c.image, c.physical, c.required);
        EXPECT_EQ(check.fault, c.fault) << c.label;
        EXPECT_EQ(check.ok(), c.fault == ImageSizeFault::none) << c.label;
        EXPECT_EQ(check.master_size, 8e9) << c.label;
    }
}

TEST_F(CardPlanTest, ImageSizeAndCardForTheContent) {
    use_catalog(package("huge", "zim", 300000000000LL, std::string(64, 'a')));
    ContentChoice mathews;  // 1 GB copied twice
    mathews.mathews = true;
    ContentChoice huge;
    huge.packages = {"huge"};
    struct Case {
        std::string label;
        ContentChoice content;
        std::optional<std::uint64_t> size;
        bool shrink;
        double required;
        std::uint64_t image_size;
        SizeSource source;
        std::uint64_t physical;
        std::optional<std::uint64_t> card;
    };
    const std::vector<Case> cases = {
        // No size asked for: the first card that takes the base image, never
        // one below the master image's 8 GiB.
        {"base",
         {},
         {},
         true,
         8001040000.0,
         16 * ONE_GB,
         SizeSource::smallest_card,
         9 * ONE_GB,
         16 * ONE_GB},
        // Unshrunk, the finished image is what the card it is sized for holds.
        {"base, 32 GB unshrunk",
         {},
         32 * ONE_GB,
         false,
         8001040000.0,
         32 * ONE_GB,
         SizeSource::given,
         30720000000,
         32 * ONE_GB},
        {"base, unshrunk default",
         {},
         {},
         false,
         8001040000.0,
         16 * ONE_GB,
         SizeSource::smallest_card,
         15520000000,
         16 * ONE_GB},
        // A size asked for is kept even when too small; the card is the content's.
        {"base, 8 GB asked",
         {},
         8 * ONE_GB,
         true,
         8001040000.0,
         8 * ONE_GB,
         SizeSource::given,
         7760000000,
         16 * ONE_GB},
        {"mathews",
         mathews,
         {},
         true,
         10061040000.0,
         16 * ONE_GB,
         SizeSource::smallest_card,
         11 * ONE_GB,
         16 * ONE_GB},
        // 300 GB of content: no card takes it; the largest card is planned, and said not to fit.
        {"huge",
         huge,
         {},
         true,
         325786240000.0,
         256 * ONE_GB,
         SizeSource::none_fits,
         245760000000,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const CardPlan plan = plan_card({c.content, build_.path(), c.size, c.shrink}, &logger_);
        EXPECT_NEAR(plan.required_image_size, c.required, 1) << c.label;
        EXPECT_EQ(plan.image_size, c.image_size) << c.label;
        EXPECT_EQ(plan.size_source, c.source) << c.label;
        EXPECT_EQ(plan.qemu_size, get_qemu_adjusted_image_size(c.image_size)) << c.label;
        EXPECT_EQ(plan.physical_size, c.physical) << c.label;
        EXPECT_EQ(plan.card, c.card) << c.label;
        EXPECT_EQ(plan.fits(), c.label != "base, 8 GB asked" && c.label != "huge") << c.label;
    }
}

TEST_F(CardPlanTest, CacheHoldsOnlyFilesWithTheRightSizeAndChecksum) {
    const fs::path cache = build_.path() / settings().cache_folder_name;
    fs::create_directories(cache);
    std::ofstream(cache / "held.zim") << "twelve bytes";
    std::ofstream(cache / "stale.zim") << "five!";
    std::ofstream(cache / "short.zim") << "six";
    // The master image's fixture checksum is all zeros: its file is never held.
    std::ofstream(cache / "master.img.zip") << std::string(1000, 'm');
    use_catalog(package("held", "zim", 12, get_checksum(cache / "held.zim")) +
                package("stale", "zim", 5, std::string(64, 'a')) +
                package("short", "zim", 6, std::string(64, 'a')) +
                package("gone", "zim", 7, std::string(64, 'a')));
    ContentChoice choice;
    choice.packages = {"held", "stale", "short", "gone", "gone"};

    const CardPlan plan = plan_card({choice, build_.path(), {}, true}, &logger_);

    std::vector<std::tuple<std::string, std::string, std::int64_t, CacheState>> rows;
    for (const auto& item : plan.contents) {
        rows.emplace_back(item.category, item.name, item.archive_size, item.cache);
    }
    const decltype(rows) expected = {
        {"base image", "master.img.zip", 1000, CacheState::mismatched},
        {"Packages", "held.zim", 12, CacheState::held},
        {"Packages", "stale.zim", 5, CacheState::mismatched},
        {"Packages", "short.zim", 6, CacheState::missing},
        {"Packages", "gone.zim", 7, CacheState::missing},
        {"Packages", "gone.zim", 7, CacheState::missing},
    };
    EXPECT_EQ(rows, expected);
    // Everything but the held file, the twice-chosen package once.
    EXPECT_EQ(plan.download_size, 1000 + 5 + 6 + 7);
    // The build's own rule: the master archive, the emulator's 16 GiB image
    // and what is missing by size (gone twice), plus the 2 GiB margin.
    EXPECT_EQ(plan.building_space, 1000.0 + 17179869184.0 + 6 + 7 + 7 + 2147483648.0);
    EXPECT_EQ(plan.build_dir, build_.path());
}

TEST_F(CardPlanTest, MakesNoFolderAndReadsTheFreeSpaceOfTheNearestOne) {
    const fs::path build_dir = build_.path() / "not" / "yet";
    const CardPlan plan = plan_card({{}, build_dir, {}, true}, &logger_);
    EXPECT_FALSE(fs::exists(build_.path() / "not"));
    ASSERT_TRUE(plan.free_space);
    EXPECT_GT(*plan.free_space, 0U);
    EXPECT_EQ(plan.build_dir, build_dir);
    ASSERT_EQ(plan.contents.size(), 1U);
    EXPECT_EQ(plan.contents[0].cache, CacheState::missing);
}

}  // namespace
}  // namespace hotspot
