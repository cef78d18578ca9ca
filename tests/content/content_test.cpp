/*
 * Tests the content list, the packages taken from catalogs, content given by path or URL, the
 * cache check and the size sums built on them. The list is read from a JSON file and the catalogs
 * from YAML; lookups turn them into ContentRecords, and the sums add up the records of a
 * collection. The size tests bypass the lookups with a category whose records they set in a
 * global. The fixture swaps the process-wide content file for its suite and clears the catalog
 * cache after each test.
 */
#include "content/content.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "content/catalog.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::RecordingLogger;
using testing::ScratchFolder;
using ::testing::ThrowsMessage;

const fs::path kFixtures = fs::path(HOTSPOT_TEST_FIXTURES);

std::vector<std::string> names_of(const std::vector<ContentRecord>& records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    for (const auto& record : records) {
        names.push_back(record.name);
    }
    return names;
}

CatalogDocument catalog_from(const std::string& text) {
    std::istringstream in(text);
    return load_catalog(in);
}

CatalogDocument catalog_fixture(const std::string& name) {
    std::ifstream in(kFixtures / "catalogs" / name);
    return load_catalog(in);
}

// A category whose records the size tests choose.
std::vector<ContentRecord> chosen_records;
// Has the signature a category expects but ignores both arguments; the records reach it through
// the global chosen_records.
std::vector<ContentRecord> chosen_contents(const CategoryArgs&, Logger*) {
    return chosen_records;
}
// Overwrites the global, so an earlier collection from here yields the new records too. Finish
// with one before making the next. No action is set, since the tests only size the records.
Collection collection_of(std::vector<ContentRecord> records) {
    chosen_records = std::move(records);
    return {{"Chosen", chosen_contents, nullptr, {}}};
}
ContentRecord sized(double expanded, std::int64_t archive = 0, bool copied = false) {
    ContentRecord record;
    record.name = "item";
    record.archive_size = archive;
    record.expanded_size = expanded;
    record.copied_on_destination = copied;
    return record;
}

// Gives its tests the fixture content list, an empty catalog cache after each one and a logger.
// The ContentFile and AlienContent tests load or build what they check and do without it.
class ContentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { use_content_file(kFixtures / "content" / "contents.json"); }
    // The suites after this one in the same process read the program's own list.
    static void TearDownTestSuite() { use_content_file(settings().content_file); }
    void TearDown() override { set_catalog_cache(std::nullopt); }

    RecordingLogger logger_;
};

TEST_F(ContentTest, RegistryKeepsFileOrderAndNamesMissingKeys) {
    const auto& contents = CONTENTS();
    // Stops here if the list is too short, as the index reads below would run past its end.
    ASSERT_GE(contents.size(), 3U);
    EXPECT_EQ(contents[0].first, "hotspot_master_image");
    EXPECT_EQ(contents[1].first, "raspbian_image");
    EXPECT_EQ(contents[2].first, "nomad_zip");

    const auto& videos = get_content("kalite_videos_fr");
    EXPECT_EQ(videos.folder_name, "videos_fr");
    EXPECT_EQ(videos.checksum, std::string(64, '0'));
    EXPECT_TRUE(get_content("mathews_apk").copied_on_destination);
    EXPECT_FALSE(get_content("nomad_zip").copied_on_destination);
    EXPECT_EQ(get_content("hotspot_master_image").root_partition_size, 7000000000);
    EXPECT_EQ(get_content("raspbian_image").kernel_version, "6.1.21-v7+");

    EXPECT_THAT([] { get_content("kalite_langpack_de"); },
                ThrowsMessage<std::out_of_range>(
                    "requested content `kalite_langpack_de` is not in CONTENTS"));
}

TEST(ContentFile, UnusableFilesAreClearErrors) {
    ScratchFolder folder;
    // The valid part of an entry, without its braces, so a case can add one faulty size to it.
    const std::string entry = R"("url": "http://x/a.zip", "name": "a.zip", "checksum": "")";
    // Each text is paired with a part of the message it must raise; for a faulty entry the message
    // names its key and, for a bad size, the field.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", "is not valid JSON"},
        {"[]", "must hold a JSON object"},
        {R"({"a": {"name": "a.zip", "checksum": "", "archive_size": 1, "expanded_size": 1}})",
         "faulty entry `a`"},
        {"{\"a\": {" + entry + R"(, "archive_size": 1.5, "expanded_size": 1}})",
         "faulty entry `a`: `archive_size` must be a whole number"},
        {"{\"a\": {" + entry + R"(, "archive_size": 1, "expanded_size": "big"}})",
         "faulty entry `a`: `expanded_size` must be a number"},
        // Only the operating-system image is checked by what is read at run time.
        {R"({"a": {"url": "http://x/a.zip", "name": "a.zip", "checksum": null,
                   "archive_size": 1, "expanded_size": 1}})",
         "faulty entry `a`"},
        {R"({"raspbian_image": {"url": "http://x/os", "name": "os", "checksum": null,
                                "archive_size": "big"}})",
         "faulty entry `raspbian_image`: `archive_size` must be a whole number"},
    };
    for (const auto& [text, message] : cases) {
        const auto file = folder.write("contents.json", text);
        EXPECT_THAT([&] { load_contents(file); },
                    ThrowsMessage<std::runtime_error>(HasSubstr(message)))
            << text;
    }
    EXPECT_THAT([&] { load_contents(folder / "absent.json"); },
                ThrowsMessage<std::runtime_error>(HasSubstr("Unable to read the content file")));
    // archive_size must be whole, but expanded_size may have a fraction, here 4.5.
    const auto table = load_contents(folder.write(
        "ok.json", "{\"a\": {" + entry + R"(, "archive_size": 3, "expanded_size": 4.5}})"));
    ASSERT_EQ(table.size(), 1U);
    EXPECT_EQ(table[0].second.expanded_size, 4.5);
    EXPECT_FALSE(table[0].second.folder_name);
    // The operating-system entry may leave its checksum null or out, and its size out or 0; all
    // three forms give no checksum and size 0.
    for (const std::string os : {R"("checksum": null)", R"("checksum": null, "archive_size": 0)",
                                 R"("archive_size": 0, "expanded_size": 0)"}) {
        const auto lookup = load_contents(folder.write(
            "os.json", R"({"raspbian_image": {"url": "https://x/os", "name": "os", )" + os + "}}"));
        ASSERT_EQ(lookup.size(), 1U) << os;
        EXPECT_FALSE(lookup[0].second.checksum) << os;
        EXPECT_EQ(lookup[0].second.archive_size, 0) << os;
    }
}

TEST(ContentFile, ShippedFileHoldsEveryItem) {
    // Two folders up from the fixtures, so the file checked is the one in data and not the fixture
    // list.
    const auto table = load_contents(kFixtures / ".." / ".." / "data" / "contents.json");
    std::map<std::string, ContentRecord> by_key(table.begin(), table.end());
    std::vector<std::string> keys = {"hotspot_master_image", "raspbian_image", "nomad_zip",
                                     "mathews_apk",          "africatik_all",  "aflatoun_content"};
    for (const std::string lang : {"fr", "en", "es"}) {
        keys.push_back("kalite_langpack_" + lang);
        keys.push_back("kalite_videos_" + lang);
        keys.push_back("wikifundi_langpack_" + lang);
    }
    keys.emplace_back("aflatoun_langpack_fr");
    keys.emplace_back("aflatoun_langpack_en");
    for (const auto& key : keys) {
        // Has to stop the test: by_key[key] further down would insert an empty record for a
        // missing key.
        ASSERT_TRUE(by_key.count(key)) << key;
        if (key == "raspbian_image") {
            continue;  // looked up at run time: shipped_contents_test checks its shape
        }
        const auto& record = by_key[key];
        EXPECT_TRUE(record.url.starts_with("http://download.quarn-hotspot.org/")) << key;
        EXPECT_TRUE(record.url.ends_with("/" + record.name)) << key;
        // A missing checksum becomes an empty string and fails with length 0; 64 is the length of
        // a SHA-256 sum in hex digits.
        EXPECT_EQ(record.checksum.value_or("").size(), 64U) << key;
        EXPECT_GT(record.archive_size, 0) << key;
        EXPECT_GT(record.expanded_size, 0) << key;
        if (key.starts_with("kalite_videos_")) {
            EXPECT_FALSE(record.folder_name.value_or("").empty()) << key;
        }
    }
    EXPECT_TRUE(by_key["hotspot_master_image"].root_partition_size);
    EXPECT_TRUE(by_key["hotspot_master_image"].name.ends_with(".zip"));
}

TEST(ContentNames, RemoteAndArchiveNames) {
    EXPECT_TRUE(isremote("http://host/res.zip"));
    EXPECT_TRUE(isremote("https://host/res.zip"));
    EXPECT_TRUE(isremote("httpdocs/res.zip"));  // a relative folder named httpdocs
    EXPECT_FALSE(isremote("/srv/http/res.zip"));
    EXPECT_FALSE(isremote("ftp://host/res.zip"));
    for (const std::string name : {"a.zip", "a.tar", "a.tar.bz2", "a.tar.gz", "a.tar.xz"}) {
        EXPECT_TRUE(isarchive(name)) << name;
    }
    // Only a full suffix with its dot counts, and only at the end: zip alone, .tgz and .zip.part
    // are no archives.
    for (const std::string name : {"a.txt", "a.gz", "a.zip.part", "a.tgz", "zip"}) {
        EXPECT_FALSE(isarchive(name)) << name;
    }
}

TEST(AlienContent, LocalFiles) {
    ScratchFolder folder;
    // 100 bytes make the factor easy to read: an archive is taken to expand to 120, that is 1.2
    // times its size, and a plain file stays at 100.
    const std::string hundred(100, 'x');
    const auto zip = get_alien_content(folder.write("res.zip", hundred));
    EXPECT_EQ(zip.url, "file://" + folder / "res.zip");
    EXPECT_EQ(zip.name, "res.zip");
    EXPECT_EQ(zip.archive_size, 100);
    EXPECT_DOUBLE_EQ(zip.expanded_size, 120);
    EXPECT_FALSE(zip.checksum);
    EXPECT_FALSE(zip.copied_on_destination);
    EXPECT_DOUBLE_EQ(get_alien_content(folder.write("notes.txt", hundred)).expanded_size, 100);
    EXPECT_DOUBLE_EQ(get_alien_content(folder.write("b.tar.gz", hundred)).expanded_size, 120);

    const std::string missing = folder / "missing.zip";
    // Caught by hand, since the path and error code are checked and not the message.
    try {
        get_alien_content(missing);
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), missing);
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THAT([&] { get_alien_content(folder.write("empty.zip", "")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("its size is 0")));
}

TEST(AlienContent, RemoteSizeFromAHeadRequest) {
    ScratchFolder root;
    root.write("res.zip", std::string(100, 'x'));
    // Only res.zip is a real file. The other paths have set answers: one without a length, a
    // redirect, an empty body and a 404.
    HttpServer server(root.path(), {{"/nolength.zip", {{"body", "abc"}, {"omit_length", true}}},
                                    {"/moved.zip", {{"status", 302}, {"location", "/res.zip"}}},
                                    {"/empty.zip", {{"body", ""}}},
                                    {"/gone.zip", {{"status", 404}, {"body", "not here"}}}});

    // A redirect is not followed: its answer is not the file.
    EXPECT_THAT([&] { get_alien_content(server.url("/moved.zip")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("status 302")));
    // Exactly one request: had the redirect been followed, a second one for /res.zip would be
    // listed.
    EXPECT_THAT(server.requests(), ElementsAre("HEAD /moved.zip"));

    // The size comes from the headers, as a HEAD answer has no body; the expanded size follows the
    // same 1.2 rule as for local archives.
    const auto record = get_alien_content(server.url("/res.zip"));
    EXPECT_EQ(record.url, server.url("/res.zip"));
    EXPECT_EQ(record.name, "res.zip");
    EXPECT_EQ(record.archive_size, 100);
    EXPECT_DOUBLE_EQ(record.expanded_size, 120);
    EXPECT_FALSE(record.checksum);

    EXPECT_THAT([&] { get_alien_content(server.url("/nolength.zip")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("no Content-Length")));
    EXPECT_THAT([&] { get_alien_content(server.url("/empty.zip")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("its size is 0")));
    EXPECT_THAT([&] { get_alien_content(server.url("/gone.zip")); },
                ThrowsMessage<std::runtime_error>(HasSubstr("status 404")));
}

TEST_F(ContentTest, PackageContentFromTheFirstCatalogThatCanBuildIt) {
    const auto lacking = catalog_from("all: {phet_site: {type: zim, size: 5}}\n");
    const auto mixed = catalog_fixture("mixed_langid.yml");
    set_catalog_cache(Catalogs{lacking, mixed, catalog_fixture("valid.yml")});

    const auto zim = get_package_content(&logger_, "wikipedia_fr_all");
    ASSERT_TRUE(zim);
    EXPECT_EQ(zim->url, "http://mirror.example/zim/wikipedia_fr_all_2024-05.zim");
    // The name is the package id plus an extension, without the date that the URL's file name
    // carries.
    EXPECT_EQ(zim->name, "wikipedia_fr_all.zim");
    EXPECT_EQ(zim->checksum, "6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b");
    EXPECT_EQ(zim->archive_size, 1000);
    EXPECT_DOUBLE_EQ(zim->expanded_size, 1000);

    // The first catalog holds phet_site without url: the second one serves it.
    const auto site = get_package_content(&logger_, "phet_site");
    ASSERT_TRUE(site);
    EXPECT_EQ(site->url, "http://mirror.example/zip/phet_site_mirror2.zip");
    EXPECT_EQ(site->name, "phet_site.zip");
    EXPECT_DOUBLE_EQ(site->expanded_size, 3300);

    const auto unnamed = get_package_content(&logger_, "nolangid");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "nolangid.zip");
    // A copied yaml-cpp node refers to the same tree, so this reads the entries the cache holds,
    // after the call above.
    const YAML::Node& cached = mixed;
    EXPECT_EQ(cached["all"]["nolangid"]["langid"].Scalar(), "nolangid");
    EXPECT_EQ(cached["all"]["nolangid"]["ext"].Scalar(), "zip");

    EXPECT_FALSE(get_package_content(&logger_, "nowhere"));

    // Fields of the wrong type make a package unusable, not a crash.
    set_catalog_cache(Catalogs{
        catalog_from("all:\n"
                     "  big: {type: zim, size: big, url: http://m/b.zim, sha256sum: ab}\n"
                     "  mapped: {type: zim, size: 5, url: {a: b}, sha256sum: ab}\n"
                     "  listed: {type: [zim], size: 5, url: http://m/l.zim, sha256sum: ab}\n")});
    for (const char* id : {"big", "mapped", "listed"}) {
        EXPECT_FALSE(get_package_content(&logger_, id)) << id;
    }
    // The faulty catalog replaced the three; the next check needs them back.
    set_catalog_cache(Catalogs{lacking, mixed, catalog_fixture("valid.yml")});
    CategoryArgs args;
    // An id no catalog holds is left out, and the others keep the order asked for.
    args.packages = {"nowhere", "wikipedia_fr_all", "phet_site"};
    EXPECT_THAT(names_of(get_packages_contents(args, &logger_)),
                ElementsAre("wikipedia_fr_all.zim", "phet_site.zip"));
}

TEST_F(ContentTest, CacheMatchesNameAndSizeAndOnRequestTheChecksum) {
    ScratchFolder cache;
    cache.write("item", "abc");
    const std::string abc_sum = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ContentRecord record = sized(0, 3);
    record.checksum = abc_sum;
    EXPECT_TRUE(content_is_cached(record, cache.path()));
    EXPECT_TRUE(content_is_cached(record, cache.path(), true));

    ContentRecord wrong_sum = record;
    wrong_sum.checksum = std::string(64, '0');
    // Without the third argument only name and size are compared, so a wrong checksum passes; with
    // it the file's sum is compared and the record is refused.
    EXPECT_TRUE(content_is_cached(wrong_sum, cache.path()));
    EXPECT_FALSE(content_is_cached(wrong_sum, cache.path(), true));

    ContentRecord off_by_one = record;
    off_by_one.archive_size = 4;
    EXPECT_FALSE(content_is_cached(off_by_one, cache.path(), true));

    ContentRecord absent = record;
    absent.name = "absent";
    EXPECT_FALSE(content_is_cached(absent, cache.path()));

    // Sizing counts only what still has to be downloaded.
    const auto collection = collection_of({record, absent, off_by_one});
    // Archive sizes 3 + 3 + 4. With the cache folder, the first record matches and drops out,
    // leaving 3 + 4 = 7.
    EXPECT_DOUBLE_EQ(get_collection_download_size(collection, &logger_), 10);
    EXPECT_DOUBLE_EQ(get_collection_download_size_using_cache(collection, cache.path(), &logger_),
                     7);
}

TEST_F(ContentTest, ExpandedAndImageSizes) {
    struct Case {
        std::vector<ContentRecord> records;
        double expanded_without_margin;
        double expanded;
        // For 30e9 of content: 7e9 + 30.6e9 + 0.256e9 = 37.856e9, which takes 4 %; the row that
        // comes to exactly 16e9 takes 3 %.
        double image;  // root partition 7,000,000,000 + expanded + 256,000,000, plus 3 % or 4 %
    };
    // The margin is the larger of 512e6 and 2 %: for 30e9 it is 0.6e9, and at 25.6e9 both rules
    // give 512e6. A record copied to the destination counts twice, so 1e9 becomes 2e9 and, in the
    // last row, 1000 + 2 * 100 = 1200.
    const std::vector<Case> cases = {
        {{}, 0, 512e6, 7.768e9 * 1.03},
        {{sized(30e9)}, 30e9, 30.6e9, 37.856e9 * 1.04},
        {{sized(25.6e9)}, 25.6e9, 26.112e9, 33.368e9 * 1.04},
        {{sized(25.7e9)}, 25.7e9, 26.214e9, 33.47e9 * 1.04},
        {{sized(1e9, 0, true)}, 2e9, 2.512e9, 9.768e9 * 1.03},
        {{sized(8.232e9)}, 8.232e9, 8.744e9, 16e9 * 1.03},  // 16 GB still takes 3 %
        {{sized(1000), sized(100, 0, true)}, 1200, 512.0012e6, 7.7680012e9 * 1.03},
    };
    for (const auto& c : cases) {
        const auto collection = collection_of(c.records);
        EXPECT_DOUBLE_EQ(get_expanded_size(collection, &logger_, false), c.expanded_without_margin);
        EXPECT_DOUBLE_EQ(get_expanded_size(collection, &logger_), c.expanded);
        // The rounding of these products can differ in the last digits, so the sums are held to a
        // thousandth of a byte.
        EXPECT_NEAR(get_required_image_size(collection, &logger_), c.image, 1e-3) << c.expanded;
    }
}

TEST_F(ContentTest, BuildingSpace) {
    ScratchFolder cache;
    const auto empty = collection_of({});
    // master archive (1,000) + image size + downloads; margin min(2 GiB, 20 %).
    const std::vector<std::pair<double, double>> by_image_size = {
        {5e9 - 1000, 6e9},
        {10737418240.0 - 1000, 10737418240.0 + 2147483648.0},
        {20e9 - 1000, 20e9 + 2147483648.0},
    };
    // With the master archive's 1000 bytes added back, the sums are 5e9, 10 GiB and 20e9. 20 % of
    // them is 1e9, exactly 2 GiB, and 4e9, which the 2 GiB limit cuts.
    for (const auto& [image_size, space] : by_image_size) {
        EXPECT_DOUBLE_EQ(get_required_building_space(empty, cache.path(), &logger_, image_size),
                         space);
    }
    // Without an image size, the collection's required image size is used.
    const double image = 7.768e9 * 1.03;
    // The image size of an empty collection, as in the first row of the test above: (1000 +
    // 8001040000) * 1.2 = 9601249200.
    EXPECT_DOUBLE_EQ(get_required_building_space(empty, cache.path(), &logger_),
                     (1000 + image) * 1.2);
    // Made only now, because it changes the records that the collection named empty yields. The
    // cache folder is empty, so both archives count: 500 + 250 = 750.
    const auto downloads = collection_of({sized(0, 500), sized(0, 250)});
    EXPECT_DOUBLE_EQ(get_required_building_space(downloads, cache.path(), &logger_, 1e9),
                     (1000 + 1e9 + 750) * 1.2);
}

}  // namespace
}  // namespace hotspot
