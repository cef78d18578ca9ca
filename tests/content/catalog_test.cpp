/*
 * Checks how catalogs are loaded from YAML, validated, fetched over HTTP, cached and searched. The
 * loading and validation tests work on inline text or fixture files, while the fetching tests
 * serve those fixtures from a local server and point the descriptors at it. The cache and the
 * descriptors are process-wide, so the CatalogTest fixture resets both and tests put their own
 * overrides on top.
 */
#include "content/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::RecordingLogger;
using testing::ScopedOverride;
using testing::ScratchFolder;

const fs::path kCatalogs = fs::path(HOTSPOT_TEST_FIXTURES) / "catalogs";

CatalogDocument load_text(const std::string& text) {
    std::istringstream in(text);
    return load_catalog(in);
}

CatalogDocument load_fixture(const std::string& name) {
    std::ifstream in(kCatalogs / name);
    return load_catalog(in);
}

// Nested lists of aliases: `levels` levels of nine, over nine strings.
std::string alias_pyramid(int levels) {
    // Level n expands to 9 to the power n+1 strings, since each level lists the one below it nine
    // times: level 0 holds 9, level 1 holds 81, level 5 holds 531,441. The text itself grows by
    // just one line a level.
    std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i <= levels; ++i) {
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j) {
            text += (j ? ", *l" : "*l") + std::to_string(i - 1);
        }
        text += "]\n";
    }
    return text;
}

// Every test starts with no cache and the settings' descriptors.
class CatalogTest : public ::testing::Test {
  private:
    // Clearing the cache keeps catalogs fetched by one test from serving the next. Overrides made
    // inside a test are locals, so they end before these do.
    ScopedOverride<std::optional<Catalogs>> cache_{set_catalog_cache, std::nullopt};
    ScopedOverride<std::optional<std::vector<CatalogDescriptor>>> descriptors_{
        set_catalog_descriptors, std::nullopt};
};

// Plain scalars that YAML reads as numbers, booleans or null are not text, but quotes, a block or
// !!str make them so: 1.0 fails and '1.0' passes. 2024-05 is not a number and counts as text; an
// empty string does not, even when quoted.
TEST(CatalogText, OnlyTextScalarsCountAsText) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"abc", true},           {"'1.0'", true},      {"\"42\"", true},  {"2024-05", true},
        {"!!str 1.0", true},     {"|\n  block", true}, {"1.0", false},    {"42", false},
        {"0x1F", false},         {"1e3", false},       {"true", false},   {"yes", false},
        {"Off", false},          {"~", false},         {"null", false},   {"''", false},
        {"!custom word", false}, {"[a]", false},       {"{a: b}", false},
    };
    for (const auto& [yaml, expected] : cases) {
        const YAML::Node& doc = load_text("v: " + yaml + "\n");
        EXPECT_EQ(is_text(doc["v"]), expected) << yaml;
    }
    const YAML::Node& empty_value = load_text("v:\n");
    EXPECT_FALSE(is_text(empty_value["v"]));
}

TEST(CatalogLoad, KeepsEveryKeyAndSharesAliases) {
    const YAML::Node& doc =
        load_text("all:\n  a: &pkg {name: A}\n  b: *pkg\nupdated: 2024-06-01\nlist: [1, two]\n");
    EXPECT_EQ(doc["updated"].Scalar(), "2024-06-01");
    EXPECT_EQ(doc["list"][1].Scalar(), "two");
    EXPECT_EQ(doc["all"]["b"]["name"].Scalar(), "A");
    // is() compares identity, not content: the alias is the same node as its anchor, so a change
    // made through one shows in the other.
    EXPECT_TRUE(doc["all"]["a"].is(doc["all"]["b"]));

    // A collection as a key: linked only once complete.
    const YAML::Node& complex = load_text("? [k1, k2]\n: value\nnext: {x: [1]}\n");
    // Reached through the iterator because the key is itself a list, not a string that could be
    // looked up.
    auto it = complex.begin();
    EXPECT_EQ(it->first[1].Scalar(), "k2");
    EXPECT_EQ(it->second.Scalar(), "value");
    EXPECT_EQ(complex["next"]["x"][0].Scalar(), "1");
}

TEST(CatalogLoad, BoundsAliasExpansion) {
    // Five levels expand to 531,441 strings (about 2.5 million units): allowed.
    // Six pass ten million units; the fixture's nine reach 387 million strings.
    EXPECT_NO_THROW(load_text(alias_pyramid(5)));
    // This text has only seven lines, yet stands for 9 to the power 7, or 4,782,969, strings. The
    // limit must act during loading, before other code walks the tree.
    EXPECT_THAT([] { load_text(alias_pyramid(6)); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("aliases expand")));
    EXPECT_THAT([] { load_fixture("laughs.yml"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("aliases expand")));
}

TEST(CatalogLoad, RefusesWhatAPlainTreeCannotHold) {
    // An alias inside the node it names would make the tree endless.
    EXPECT_THAT([] { load_text("a: &a [x, *a]\n"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("contains it")));
    // A second document in the stream is an error rather than being silently ignored.
    EXPECT_THROW(load_text("a: 1\n---\nb: 2\n"), std::runtime_error);
    // Syntax errors keep yaml-cpp's own type, which derives from std::runtime_error, so one
    // handler can catch both kinds.
    EXPECT_THROW(load_fixture("syntax_error.yml"), YAML::Exception);
}

TEST(CatalogStructure, NeedsANonEmptyAllMapping) {
    // In turn: a list, a scalar, no `all`, then `all` as an empty mapping, a list and null, and
    // finally an empty document.
    for (const std::string text :
         {"- a\n", "plain\n", "other: 1\n", "all: {}\n", "all: [a]\n", "all:\n", ""}) {
        EXPECT_THAT([&] { check_catalog_structure(load_text(text)); },
                    ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("the catalog")))
            << text;
    }
    EXPECT_NO_THROW(check_catalog_structure(load_fixture("valid.yml")));
}

TEST(CatalogValidation, LooksAtTheDrawnPackageOnly) {
    const auto mixed = load_fixture("mixed_langid.yml");
    EXPECT_TRUE(is_valid_package_at(mixed, 0));
    // The second package is invalid, yet the check at index 0 passes: each call looks at one
    // package.
    EXPECT_FALSE(is_valid_package_at(mixed, 1));
    // Drawn at random: over 64 draws both outcomes show (each misses with odds 2^-64).
    std::set<bool> outcomes;
    for (int i = 0; i < 64; ++i) {
        outcomes.insert(validate_catalog(mixed));
    }
    EXPECT_EQ(outcomes, (std::set<bool>{false, true}));

    EXPECT_FALSE(is_valid_package_at(load_fixture("bare_version.yml"), 0));
    EXPECT_FALSE(is_valid_package_at(load_fixture("missing_field.yml"), 0));
    // A package must be a mapping; plain text in its place makes it invalid instead of raising an
    // error.
    EXPECT_FALSE(is_valid_package_at(load_text("all: {p: just text}\n"), 0));
}

TEST(CatalogPackage, ExtensionAndEffectiveLangid) {
    const YAML::Node& valid = load_fixture("valid.yml");
    const YAML::Node& mixed = load_fixture("mixed_langid.yml");
    EXPECT_EQ(package_extension(valid["all"]["wikipedia_fr_all"]), "zim");
    EXPECT_EQ(package_extension(valid["all"]["phet_site"]), "zip");
    // The result differs from the key passed in, so it comes from the package. The next two cases
    // have no langid and fall back to the key.
    EXPECT_EQ(effective_langid(valid["all"]["phet_site"], "phet_site_id"), "phet_site");
    EXPECT_EQ(effective_langid(mixed["all"]["nolangid"], "nolangid"), "nolangid");
    EXPECT_EQ(effective_langid(load_text("{name: x}"), "bare"), "bare");
    // Looking up a missing key in a const node gives an undefined node rather than throwing, and
    // the extension then falls back to zip.
    EXPECT_EQ(package_extension(valid["all"]["absent"]), "zip");

    // A YAML::Node is a handle, so this copy shares its data with the document. What
    // store_ext_and_langid writes is therefore visible through `mixed`.
    YAML::Node package = mixed["all"]["nolangid"];
    store_ext_and_langid(package, "nolangid");
    EXPECT_EQ(mixed["all"]["nolangid"]["ext"].Scalar(), "zip");
    EXPECT_EQ(mixed["all"]["nolangid"]["langid"].Scalar(), "nolangid");
}

TEST_F(CatalogTest, FetchesAndValidatesThroughTheDownloader) {
    HttpServer server(kCatalogs);
    // The descriptor's last field is the address to fetch; here it leads to the local server.
    const ScopedOverride descriptors(set_catalog_descriptors,
                                     {{{"Quarn", "Quarn ZIM Content", server.url("/valid.yml")}}});
    RecordingLogger logger;

    const auto catalogs = fetch_catalogs(&logger);

    ASSERT_TRUE(catalogs);
    ASSERT_EQ(catalogs->size(), 1U);
    const YAML::Node& doc = catalogs->front();
    EXPECT_EQ(doc["all"]["phet_site"]["version"].Scalar(), "1.2");
    EXPECT_EQ(doc["updated"].Scalar(), "2024-06-01");
    EXPECT_EQ(logger.texts("std").front(), "downloading catalogs...");
    EXPECT_TRUE(logger.texts("err").empty());
}

TEST_F(CatalogTest, FetchFailuresLogAndGiveNothing) {
    HttpServer server(kCatalogs);
    const std::string prefix = "Exception while downloading/parsing catalogs: ";
    // Download, parsing and structure errors carry the prefix and their cause, while a failed
    // package check logs one fixed sentence. That check draws a package at random, so the last two
    // fixtures must hold no valid package, or the outcome would vary between runs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/missing.yml", prefix + "Unable to download " + server.url("/missing.yml")},
        {"/empty_all.yml", prefix + "the catalog has no packages in `all`"},
        {"/not_mapping.yml", prefix + "the catalog is not a YAML mapping"},
        {"/syntax_error.yml", prefix + "yaml-cpp: error at line"},
        {"/laughs.yml", prefix + "YAML document refused"},
        {"/missing_field.yml", "Catalog format is not valid"},
        {"/bare_version.yml", "Catalog format is not valid"},
    };
    for (const auto& [path, message] : cases) {
        const ScopedOverride descriptors(set_catalog_descriptors,
                                         {{{"Quarn", "Quarn ZIM Content", server.url(path)}}});
        RecordingLogger logger;
        EXPECT_FALSE(fetch_catalogs(&logger)) << path;
        const auto errors = logger.texts("err");
        // One failure gives one error line.
        ASSERT_EQ(errors.size(), 1U) << path;
        EXPECT_THAT(errors.front(), ::testing::StartsWith(message)) << path;
    }
}

TEST_F(CatalogTest, AnInvalidCatalogIsDroppedAndTheOthersStay) {
    HttpServer server(kCatalogs);
    // The broken catalog comes first, so fetching has to carry on after it. The result holds the
    // valid one at index 0: positions there need not match the descriptors.
    const ScopedOverride descriptors(set_catalog_descriptors,
                                     {{{"First", "broken", server.url("/bare_version.yml")},
                                       {"Second", "fine", server.url("/valid.yml")}}});
    RecordingLogger logger;

    const auto catalogs = fetch_catalogs(&logger);

    ASSERT_TRUE(catalogs);
    ASSERT_EQ(catalogs->size(), 1U);
    EXPECT_TRUE((*catalogs)[0]["all"]["wikipedia_fr_all"].IsMap());
    EXPECT_THAT(logger.texts("err"), ElementsAre("Catalog format is not valid"));
}

TEST_F(CatalogTest, RefetchesOnlyAfterAFailure) {
    // Starts empty, so the first request fails; copying the file in later makes the same address
    // work.
    ScratchFolder root;
    HttpServer server(root.path());
    const ScopedOverride descriptors(set_catalog_descriptors,
                                     {{{"Quarn", "Quarn ZIM Content", server.url("/lib.yml")}}});
    RecordingLogger logger;
    const auto gets = [&] {
        // Kept in a local so that begin and end belong to the same list.
        const auto requests = server.requests();
        return std::count(requests.begin(), requests.end(), "GET /lib.yml");
    };

    EXPECT_FALSE(get_catalogs(&logger));  // not served yet
    const auto after_failure = gets();
    // A lower bound, as a failed download may be tried more than once; later checks compare counts
    // instead of expecting exact ones.
    EXPECT_GE(after_failure, 1);

    fs::copy_file(kCatalogs / "valid.yml", root.path() / "lib.yml");
    const auto first = get_catalogs(&logger);
    ASSERT_TRUE(first);
    const auto after_success = gets();
    EXPECT_GT(after_success, after_failure);

    const auto second = get_catalogs(&logger);
    ASSERT_TRUE(second);
    // A filled cache answers without any new request, whereas the failure above left nothing
    // cached.
    EXPECT_EQ(gets(), after_success);
    EXPECT_TRUE((*second)[0].is((*first)[0]));  // the same cached document
}

TEST_F(CatalogTest, GetPackageSearchesTheCatalogsInOrder) {
    // Fills the cache that the fixture emptied, so get_package needs neither a server nor
    // descriptors.
    const ScopedOverride cache(
        set_catalog_cache, Catalogs{load_fixture("mixed_langid.yml"), load_fixture("valid.yml")});
    RecordingLogger logger;

    const auto phet = get_package(&logger, "phet_site");
    ASSERT_TRUE(phet);
    EXPECT_EQ((*phet)["url"].Scalar(), "http://mirror.example/zip/phet_site_mirror2.zip");
    const auto wikipedia = get_package(&logger, "wikipedia_fr_all");
    ASSERT_TRUE(wikipedia);
    EXPECT_EQ((*wikipedia)["type"].Scalar(), "zim");
    // An unknown package gives an empty result and does not cause another fetch.
    EXPECT_FALSE(get_package(&logger, "nowhere"));
    EXPECT_TRUE(logger.entries().empty());  // the cache served: no fetch
}

}  // namespace
}  // namespace hotspot
