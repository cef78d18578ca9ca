/*
 * Checks how a ContentChoice becomes a collection of categories and how that becomes one list of
 * records, both in an order the program fixes. Records come from the fixture content file and, for
 * packages, from a catalog put in the cache. Both are process-wide state: the suite swaps the
 * content file once, and the catalog cache is cleared after each test.
 */
#include "content/collection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "content/catalog.hpp"
#include "content/placement.hpp"
#include "support/recording_logger.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::RecordingLogger;

const fs::path kFixtures = fs::path(HOTSPOT_TEST_FIXTURES);

std::vector<std::string> names_of(const std::vector<ContentRecord>& records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& record : records) {
        names.push_back(record.name);
    }
    return names;
}

CatalogDocument catalog_fixture(const std::string& name) {
    std::ifstream in(kFixtures / "catalogs" / name);
    return load_catalog(in);
}

class CollectionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { use_content_file(kFixtures / "content" / "contents.json"); }
    // The suites after this one in the same process read the program's own list.
    static void TearDownTestSuite() { use_content_file(settings().content_file); }
    // Without this the catalog set by one test would answer the package lookups of the next.
    void TearDown() override { set_catalog_cache(std::nullopt); }

    RecordingLogger logger_;
};

TEST_F(CollectionTest, InTheFixedOrder) {
    set_catalog_cache(Catalogs{catalog_fixture("valid.yml")});
    ContentChoice choice;
    choice.edupi = choice.nomad = choice.mathews = choice.africatik = true;
    choice.packages = {"phet_site"};
    choice.kalite_languages = {"fr", "en"};
    // Fewer languages than its neighbours, to show that each category keeps its own list: only
    // wikifundi_en turns up below.
    choice.wikifundi_languages = {"en"};
    choice.aflatoun_languages = {"fr", "en"};

    const auto collection = get_collection(choice);

    std::vector<std::string> labels;
    labels.reserve(collection.size());
    for (const auto& category : collection) {
        labels.push_back(category.label);
    }
    EXPECT_THAT(labels, ElementsAre("EduPi", "NomadEducation", "MathMathews", "Africatik",
                                    "Packages", "KA-Lite", "Wikifundi", "Aflatoun"));
    // The positions follow the labels checked above: 0 is EduPi, 4 Packages, 7 Aflatoun.
    EXPECT_EQ(collection[0].actions, &run_edupi_actions);
    EXPECT_EQ(collection[4].actions, &run_packages_actions);
    EXPECT_EQ(collection[7].actions, &run_aflatoun_actions);
    EXPECT_TRUE(collection[1].args.enable);
    EXPECT_FALSE(collection[0].args.resources_path);
    // Languages stay in the order chosen. Below, KA-Lite lists both language packs before both
    // videos.
    EXPECT_THAT(collection[5].args.languages, ElementsAre("fr", "en"));

    // EduPi without resources is a category with no records.
    EXPECT_THAT(
        names_of(get_all_contents_for(collection, &logger_)),
        ElementsAre("nomad.zip", "mathews.apk", "africatik.zip", "phet_site.zip",
                    "kalite_langpack_fr.zip", "kalite_langpack_en.zip", "kalite_videos_fr.tar",
                    "kalite_videos_en.tar", "wikifundi_en.tar.gz", "aflatoun_content.tar.gz",
                    "aflatoun_langpack_fr.zip", "aflatoun_langpack_en.zip"));
    EXPECT_TRUE(get_collection(ContentChoice{}).empty());
}

}  // namespace
}  // namespace hotspot
