/*
 * Runs `mirror export` and `mirror make` as a process and checks how each treats unusable input:
 * export skips a bad cache file, names it and finishes with status 0, while make stops with status
 * 1 and leaves no folder. MirrorTool gives each test its own scratch folder and settings file. The
 * tests write good and bad sources there, run the tool, then check its printed text and what it
 * left on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "support/archive_maker.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "support/zim_maker.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The mirror tool as a process, reading the test content list and a catalog
// address where nothing answers.
class MirrorTool : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_file_ = scratch_.write(
            "settings.json",
            nlohmann::json{
                {"contents_url", (fs::path(HOTSPOT_TEST_FIXTURES) / "content/contents.json")},
                {"catalog_url", "http://127.0.0.1:9/library/orvanel.yml"}}
                .dump());
    }

    ProgramResult mirror(std::vector<std::string> args) {
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "mirror"});
        return run_program(args, {{"QUARN_HOTSPOT_SETTINGS", settings_file_}});
    }

    // Names are compared as a set because directory_iterator gives no fixed order. Only the top
    // level is listed, and a missing folder throws.
    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    ScratchFolder scratch_;
    std::string settings_file_;
};

// Damaged files in a build's cache (a ZIP and a master image that cannot be
// read, a ZIM that is no ZIM) are each named and left out; the mirror of the
// rest is finished with both lists.
TEST_F(MirrorTool, ExportLeavesOutDamagedFilesByNameAndFinishesTheMirror) {
    const fs::path cache = scratch_.path() / "build" / "quarn-hotspot.cache";
    fs::create_directories(cache);
    make_archive(cache / "nomad.zip", {file_item("index.html", "<p>nomad</p>")});
    // The text starts with the signature of a ZIP entry, so its first bytes alone do not give it
    // away. The space after \x04 also ends the hex escape; a c right after it would be read as
    // another digit.
    scratch_.write("build/quarn-hotspot.cache/africatik.zip", "PK\x03\x04 cut short");
    scratch_.write("build/quarn-hotspot.cache/master.img.zip", "PK\x03\x04 cut short too");
    scratch_.write("build/quarn-hotspot.cache/broken.zim", "ZIM? no");
    // This file is not damaged, only unknown, so it stays out of that count: three damaged, two
    // mirrored, one passed over.
    scratch_.write("build/quarn-hotspot.cache/notes.txt", "mine");
    make_zim(scratch_.path() / "zim-work", cache / "wiki.zim", "wiki_fr_test");
    const fs::path out = scratch_.path() / "mirror";

    const auto r = mirror({"export", "--build", (scratch_.path() / "build").string(), out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string damaged = "Leaving out a damaged file: ";
    EXPECT_THAT(r.out, AllOf(HasSubstr(damaged + "Unable to read the ZIP file " +
                                       (cache / "africatik.zip").string() + ": Not a zip archive"),
                             HasSubstr(damaged + "Refusing " + (cache / "master.img.zip").string() +
                                       " as hotspot_master_image"),
                             HasSubstr(damaged + (cache / "broken.zim").string() +
                                       " is not a readable ZIM file"),
                             HasSubstr("Leaving out notes.txt: neither in the content list nor a "
                                       "package"),
                             HasSubstr("is ready: 2 files."),
                             HasSubstr("3 damaged files of the cache left out, named above")));

    EXPECT_EQ(names_in(out), (std::set<std::string>{"catalog.yml", "contents.json", "files"}));
    EXPECT_EQ(names_in(out / "files"), (std::set<std::string>{"nomad.zip", "wiki.zim"}));
    std::ifstream list(out / "contents.json");
    const auto contents = nlohmann::json::parse(list);
    // The entry whose file was mirrored gets an address relative to the mirror folder; the one
    // whose file was left out keeps its outside address.
    EXPECT_EQ(contents["nomad_zip"]["url"], "files/nomad.zip");
    EXPECT_EQ(contents["africatik_all"]["url"], "http://content.example/africatik.zip");
    const YAML::Node catalog = YAML::LoadFile((out / "catalog.yml").string());
    // The catalog key comes from the name given to make_zim, the address from the file name
    // wiki.zim.
    EXPECT_EQ(catalog["all"]["wiki_fr_test"]["url"].as<std::string>(), "files/wiki.zim");
}

// `mirror make` with a file the user named that cannot be used stops before
// the folder is made at all, and a mistyped KEY= is named as the key.
TEST_F(MirrorTool, MakeNamesAnUnknownKeyAndLeavesNoHalfMadeMirror) {
    make_archive(scratch_.path() / "site.zip", {file_item("index.html", "<p>site</p>")});
    scratch_.write("bad.zip", "PK\x03\x04 cut short");
    const std::string site = (scratch_.path() / "site.zip").string();
    const fs::path out = scratch_.path() / "mirror";
    struct Case {
        std::vector<std::string> sources;
        std::vector<std::string> says;
    };
    // Each case fails at a different check: the key, the existence of the file, its content. In
    // the last one a good source comes first, and the bad one after it must still leave no folder.
    const std::vector<Case> cases = {
        {{"nomad_zipp=" + site},
         {"Unknown key \"nomad_zipp\" in nomad_zipp=site.zip: the content list's entries are: "
          "hotspot_master_image, raspbian_image, nomad_zip,"}},
        {{"nomad_zip=" + (scratch_.path() / "gone.zip").string()},
         {(scratch_.path() / "gone.zip").string() + ": no such file"}},
        {{site, "nomad_zip=" + (scratch_.path() / "bad.zip").string()},
         {"Unable to read the ZIP file " + (scratch_.path() / "bad.zip").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sources.back());
        std::vector<std::string> args = {"make", out.string()};
        args.insert(args.end(), c.sources.begin(), c.sources.end());
        const auto r = mirror(args);
        EXPECT_EQ(r.status, 1);
        for (const auto& text : c.says) {
            EXPECT_THAT(r.out, HasSubstr(text));
        }
        EXPECT_THAT(r.out, Not(HasSubstr("is ready")));
        // The cases share this folder, so its absence also gives the next one a clean start.
        EXPECT_FALSE(fs::exists(out));
    }

    // A file whose own name holds "=" is still taken as a file.
    const fs::path odd = scratch_.path() / "a=b.zip";
    // Split at its equals sign, this path would give a key ending in "/a", which is no entry of
    // the list; it is expected to be taken whole, as a package.
    fs::copy_file(site, odd);
    const auto r = mirror({"make", out.string(), odd.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(out / "files" / "a=b.zip"));
}

}  // namespace
}  // namespace hotspot::testing
