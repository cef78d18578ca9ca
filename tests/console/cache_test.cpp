/*
 * Runs the cache commands show, clean and reset as a real process and judges them by exit status,
 * printed text and the files left in the cache. The fixture fills a cache, then writes a content
 * list and a catalog whose checksums are taken from those very files, so an entry is current only
 * if its content matches. Settings and data folder reach the process through environment
 * variables. Each test has fresh folders and its own server, so it may change or remove entries
 * freely.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

// Uses the program's own checksum function, so the lists made here carry digests in the form it
// produces.
std::string sha256_of(const std::string& path) {
    return get_checksum(path);
}

// A build folder whose cache holds every kind of entry, a data folder that
// knows the master image, and a catalog served on loopback with a ZIM and a
// ZIP package. The cache tool runs as a process against them.
class CacheTool : public ::testing::Test {
  protected:
    // The order matters: the cache files must exist before the content list and the catalog take
    // their checksums, and the server must run before its address can go into the settings.
    void SetUp() override {
        fs::create_directories(cache() / "a-folder");
        write(cache() / "a-folder" / "inner.bin", std::string(3000, 'f'));
        write(cache() / "master.zip", "the master image");
        write(cache() / "old-master.zip", std::string(5000, 'o'));
        write(cache() / "someone.zim", "alien zim");
        write(cache() / "package_wiki-2024-01.zim", "wiki package");
        write(cache() / "site.zip", "site package");
        write(cache() / "stale.zip", "stale package");  // a package's name, another content

        fs::create_directories(data_.path() / "data");
        // Only links are put into the data folder, so the machine must have aria2c at this path.
        fs::create_symlink("/usr/bin/aria2c", data_.path() / "data" / "aria2c");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt",
                           data_.path() / "data" / "ca-certificates.crt");
        // The one entry of the content list. Its archive_size of 16 is the length of the text
        // written to master.zip, and its checksum is that file's.
        nlohmann::ordered_json contents = {
            {"hotspot_master_image",
             {{"url", "http://127.0.0.1:9/master.zip"},
              {"name", "master.zip"},
              {"checksum", sha256_of(cache() / "master.zip")},
              {"archive_size", 16},
              {"expanded_size", 100},
              {"root_partition_size", 50}}},
        };
        std::ofstream(data_.path() / "data" / "contents.json") << contents.dump(4);

        fs::create_directories(web_.path() / "library");
        write(web_.path() / "library" / "orvanel.yml", catalog());
        // The settings file comes after the server because the catalog's address is known only
        // from it.
        server_ = std::make_unique<HttpServer>(web_.path());
        settings_file_ = data_.write(
            "settings.json",
            nlohmann::json{{"catalog_url", server_->url("/library/orvanel.yml")}}.dump());
    }

    // Gives one catalog record as YAML, indented to sit under the top key. The file argument names
    // the cache file whose checksum the record carries, which need not be the package's own.
    std::string package(const std::string& id, const std::string& langid, const std::string& type,
                        const std::string& file) {
        return "  " + id + ":\n    name: " + id + "\n    description: d\n    version: '2024-01'\n" +
               "    language: eng\n    id: " + id + "\n    url: http://127.0.0.1:9/" + id +
               "\n    sha256sum: " + sha256_of(cache() / file) + "\n    type: " + type +
               "\n    langid: " + langid + "\n    size: 12\n";
    }
    // The names in the cache follow the langid: wiki with its version gives
    // package_wiki-2024-01.zim, site gives site.zip. The stale package carries the checksum of
    // site.zip, so stale.zip fits by name but not by content.
    std::string catalog() {
        return "all:\n" + package("wikipedia", "wiki", "zim", "package_wiki-2024-01.zim") +
               package("site", "site", "zip", "site.zip") +
               package("stale", "stale", "zip", "site.zip");
    }

    fs::path cache() const { return build_.path() / "quarn-hotspot.cache"; }
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    // Takes the arguments by value in order to put the executable first. Without a settings path
    // the fixture's own file is used, which points at the running server.
    ProgramResult run(std::vector<std::string> args, const std::string& settings = "") {
        args.insert(args.begin(), HOTSPOT_EXECUTABLE);
        return run_program(
            args, {{"QUARN_HOTSPOT_DATA_DIR", (data_.path() / "data").string()},
                   {"QUARN_HOTSPOT_SETTINGS", settings.empty() ? settings_file_ : settings}});
    }

    // Finds the text anywhere in the output, not as a whole line; callers include the line breaks
    // where the start or end of a line matters.
    static bool has_line(const std::string& out, const std::string& text) {
        return out.find(text) != std::string::npos;
    }

    // Members are destroyed in reverse order, so the server goes before the folder it serves.
    ScratchFolder build_, data_, web_;
    std::unique_ptr<HttpServer> server_;
    std::string settings_file_;
};

TEST_F(CacheTool, ShowMarksWhatToKeepAndWhatToRemove) {
    const auto r = run({"cache", "--build", build_.path().string(), "show"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& out = r.out;
    // 1+3 counts the content list's entry and the catalog's packages, stale included, whether or
    // not a cached file matches them.
    EXPECT_TRUE(has_line(out,
                         "OK (1+3): the files are recognised by the 1 entry of the content "
                         "list and the 3 packages of the catalog"))
        << out;
    EXPECT_TRUE(has_line(out, "K: to be kept (latest content or alien folder)"));
    // Latest items: success lines (time-stamped; coloured on a terminal only) with their label.
    EXPECT_FALSE(has_line(out, "\x1b")) << out;
    EXPECT_TRUE(has_line(out, "\t\tF master.zip  --- [hotspot_master_image]")) << out;
    EXPECT_TRUE(has_line(out, "\t\tF package_wiki-2024-01.zim  --- [ZIM: wiki]")) << out;
    EXPECT_TRUE(has_line(out, "\t\tF site.zip  --- [ZIP: site]")) << out;
    // Alien entries are kept and printed plain.
    EXPECT_TRUE(has_line(out, "\n K [2.93 KiB]\t\tD a-folder\n")) << out;
    // Nine bytes is the length of its text; the folder above is measured by its content, 3000 /
    // 1024 = 2.93 KiB. Like old-master.zip, this file matches neither list, yet it is kept as
    // alien while the ZIP is to be removed.
    EXPECT_TRUE(has_line(out, "\n K [9 bytes]\t\tF someone.zim\n")) << out;
    // Obsolete files are to be removed and claimable.
    EXPECT_TRUE(has_line(out, " R [4.88 KiB]\t\tF old-master.zip\n")) << out;
    EXPECT_TRUE(has_line(out, " R [13 bytes]\t\tF stale.zip\n")) << out;
    // Only the two entries marked R count: 5000 + 13 = 5013 bytes, and 5013 / 1024 = 4.896, shown
    // as 4.9 KiB.
    EXPECT_TRUE(has_line(out, "TOTAL CLAIMABLE SPACE in cache: 4.9 KiB")) << out;
}

TEST_F(CacheTool, CleanRemovesOnlyWhatIsNotKept) {
    const auto r = run({"cache", "--build", build_.path().string(), "clean"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "REMOVING `old-master.zip`... ")) << r.out;
    EXPECT_TRUE(has_line(r.out, "SKIPPING `site.zip`")) << r.out;
    EXPECT_TRUE(has_line(r.out, "NEW CACHE SIZE: ")) << r.out;
    // The same sum that show announces as claimable.
    EXPECT_TRUE(has_line(r.out, "(removed 4.9 KiB)")) << r.out;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(cache())) {
        left.insert(e.path().filename().string());
    }
    // Three files matched by checksum and the two alien entries remain. A set is used because
    // directory order is unspecified.
    EXPECT_EQ(left, (std::set<std::string>{"a-folder", "master.zip", "someone.zim",
                                           "package_wiki-2024-01.zim", "site.zip"}));
}

// Links to nothing (a dangling one, a loop) are listed as removable files of
// size 0 between the other entries, and clean removes the links themselves.
TEST_F(CacheTool, BrokenLinksAreRemovableAndDoNotStopTheTool) {
    fs::create_symlink(cache() / "nowhere.zip", cache() / "dangling.zip");
    // The link's target is its own name, so following it fails with an error rather than finding
    // nothing, as the dangling link does.
    fs::create_symlink("loop.zim", cache() / "loop.zim");

    auto r = run({"cache", "--build", build_.path().string(), "show"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* name : {"dangling.zip", "loop.zim"}) {
        EXPECT_TRUE(has_line(r.out, fmt::format(" R [0 bytes]\t\tF {}\n", name))) << r.out;
    }
    EXPECT_TRUE(has_line(r.out, "\t\tF master.zip  --- [hotspot_master_image]")) << r.out;
    EXPECT_TRUE(has_line(r.out, " R [4.88 KiB]\t\tF old-master.zip\n")) << r.out;
    // Unchanged from the case without links, since both count as 0 bytes.
    EXPECT_TRUE(has_line(r.out, "TOTAL CLAIMABLE SPACE in cache: 4.9 KiB")) << r.out;

    r = run({"cache", "--build", build_.path().string(), "clean"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "REMOVING `dangling.zip`... ")) << r.out;
    EXPECT_TRUE(has_line(r.out, "REMOVING `loop.zim`... ")) << r.out;
    EXPECT_FALSE(has_line(r.out, "FAILED")) << r.out;
    for (const char* name : {"dangling.zip", "loop.zim", "nowhere.zip"}) {
        // symlink_status looks at the link itself. A plain exists follows it and would report a
        // dangling link as absent even if it were still there. nowhere.zip is checked as well,
        // since cleaning must not create the target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache() / name))) << name;
    }
    EXPECT_TRUE(fs::exists(cache() / "master.zip"));
}

TEST_F(CacheTool, ResetKeepsAMatchingMasterOnlyWhenAsked) {
    auto r = run({"cache", "--build", build_.path().string(), "reset", "--keep-master"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Keeping your latest master aside: master.zip")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Restoring your latest master.")) << r.out;
    // Exactly one entry is left, so the alien folder and file go too, unlike with clean.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache()), {}), 1);
    EXPECT_TRUE(fs::exists(cache() / "master.zip"));
    // The master waits under this name in the build folder while the cache is emptied; it must not
    // stay behind after the restore.
    EXPECT_FALSE(fs::exists(build_.path() / ".__tmp--master.zip"));

    // One more byte changes the checksum, so the file no longer matches the content list and the
    // option has nothing to keep.
    std::ofstream(cache() / "master.zip", std::ios::app) << "!";  // no longer the latest
    r = run({"cache", "--build", build_.path().string(), "reset", "--keep-master"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "Keeping your latest master aside"));
    // The cache folder itself must exist again after a reset, even when nothing goes back into it.
    EXPECT_TRUE(fs::is_directory(cache()));
    EXPECT_TRUE(fs::is_empty(cache()));
}

// Show and clean stop before touching the cache when no catalog can be read,
// saying where it was looked for; a reset needs none and runs offline.
TEST_F(CacheTool, ShowAndCleanNeedTheCatalogAndResetDoesNot) {
    // The test relies on nothing listening on port 9 of the loopback address. The first number in
    // the message stays 1 because the content list is local; only the catalog's count is 0.
    const std::string unreachable = data_.write(
        "unreachable.json", R"({"catalog_url": "http://127.0.0.1:9/library/orvanel.yml"})");
    const std::string refused =
        "FAILED (1+0): no catalog could be read from http://127.0.0.1:9/library/orvanel.yml. "
        "Show and clean need it";
    for (const char* operation : {"show", "clean"}) {
        SCOPED_TRACE(operation);
        const auto r = run({"cache", "--build", build_.path().string(), operation}, unreachable);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has_line(r.out, refused)) << r.out;
        EXPECT_TRUE(has_line(r.out, "Check your internet connection")) << r.out;
        EXPECT_TRUE(fs::exists(cache() / "old-master.zip"));  // untouched
    }

    // A downloader that cannot start is the same failure, not a crash.
    fs::remove(data_.path() / "data" / "aria2c");
    // The default settings are used here, whose catalog is being served, so the missing downloader
    // alone causes the failure.
    auto r = run({"cache", "--build", build_.path().string(), "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, "FAILED (1+0): no catalog could be read")) << r.out;

    // Neither the downloader nor a reachable catalog is there now. The master is still recognised,
    // because its checksum comes from the local content list.
    r = run({"cache", "--build", build_.path().string(), "reset", "--keep-master"}, unreachable);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has_line(r.out, "initializing")) << r.out;
    EXPECT_TRUE(has_line(r.out, "Keeping your latest master aside: master.zip")) << r.out;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(cache())) {
        left.insert(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"master.zip"}));
}

TEST_F(CacheTool, RefusesWithoutBuildFolder) {
    // A path that was never created: the command reports it and ends with status 1.
    auto r = run({"cache", "--build", (build_.path() / "nope").string(), "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.out, "Build folder is not a directory.")) << r.out;

    r = run({"cache", "show", "--build", build_.path().string(), "--bogus"});
    // An unknown option is a usage error with a status of its own, 2, apart from the 1 of a failed
    // operation.
    EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace hotspot::testing
