/*
 * Runs the placement actions against real archives and a real exFAT volume, then compares the
 * resulting file tree and the log with what is expected. The suite installs one contents.json for
 * all tests, while each test fills its own cache folder and mounts its own volume. Data goes from
 * the cache to the mount point, either copied as it is or unpacked through a temporary folder and
 * moved into place. The content file and the catalogs are process-wide settings, so they are put
 * back when the suite or the test ends. Mounting needs root, and without it the tests are skipped.
 */
#include "content/placement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "content/catalog.hpp"
#include "process/process.hpp"
#include "support/archive_maker.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "support/zim_maker.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::dir_item;
using ::testing::ElementsAre;
using testing::file_item;
using ::testing::IsEmpty;
using testing::make_archive;
using testing::RecordingLogger;
using testing::ScratchFolder;

// A missing file reads as an empty string, so compare with known content where its presence
// matters.
std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists folders as well as files, relative to `folder`. Directory iteration has no fixed order, so
// the result is sorted: a folder comes before what it holds, and ElementsAre can compare the whole
// list. Throws if `folder` does not exist.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.push_back(entry.path().lexically_relative(folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh exFAT file system on a loop device, mounted in `folder`; unmounted
// and detached again however the test ends.
class ExfatVolume {
  public:
    // Builds the volume in steps that each depend on the one before: image file, loop device, file
    // system, mount. A destructor does not run for an object whose constructor threw, so the catch
    // block has to undo the finished steps itself before it passes the error on.
    explicit ExfatVolume(const fs::path& folder) {
        const fs::path image = folder / "exfat.img";
        std::ofstream(image).close();
        // 64 << 20 is 67108864 bytes, or 64 MiB; growing the empty file this way writes no data.
        fs::resize_file(image, 64 << 20);
        mount_point_ = folder / "mnt";
        fs::create_directories(mount_point_);
        try {
            // losetup picks a free device and prints its path, which is needed again to detach it.
            // at(0) throws if nothing was printed.
            device_ = run({"losetup", "--find", "--show", image.string()}).lines.at(0);
            run({"mkfs.exfat", device_});
            run({"mount", "-t", "exfat", device_, mount_point_.string()});
            // Set only after mount has succeeded, so that release() does not try to unmount a
            // folder that was never mounted.
            mounted_ = true;
        } catch (...) {
            release();
            throw;
        }
    }
    ~ExfatVolume() { release(); }
    // A copy would unmount and detach the same device a second time.
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    const fs::path& mount_point() const { return mount_point_; }

  private:
    // No logger is passed, so the set-up commands stay out of the log that the tests compare.
    static CallResult run(const Command& cmd) { return subprocess_pretty_check_call(cmd, nullptr); }

    // Unmounts before detaching, because the mount still uses the loop device. umount runs in the
    // loop condition: a success ends the loop without a pause, and failures are repeated up to 20
    // times with 100 ms between them, about two seconds in all. Both fields are reset, so a second
    // call does nothing.
    void release() {
        if (mounted_) {
            // A FUSE mount may still be busy for a moment after the last close.
            for (int attempt = 0;
                 attempt < 20 &&
                 subprocess_pretty_call({"umount", mount_point_.string()}, nullptr).status != 0;
                 ++attempt) {
                ::usleep(100000);
            }
            mounted_ = false;
        }
        if (!device_.empty()) {
            subprocess_pretty_call({"losetup", "-d", device_}, nullptr);
            device_.clear();
        }
    }

    fs::path mount_point_;
    std::string device_;
    bool mounted_ = false;
};

// Makes one contents.json record. Without a folder_name the key is left out altogether instead of
// being set to null. The sizes are the same for all records and do not describe the archives that
// SetUp builds.
nlohmann::json entry(const std::string& name, const char* folder_name = nullptr) {
    nlohmann::json out = {{"url", "http://content.example/" + name},
                          {"name", name},
                          {"checksum", std::string(64, '0')},
                          {"archive_size", 100},
                          {"expanded_size", 120}};
    if (folder_name != nullptr) {
        out["folder_name"] = folder_name;
    }
    return out;
}

// Each test gets a cache folder holding every item of a small contents.json
// (real archives) and an exFAT volume to place them on.
class PlacementTest : public ::testing::Test {
  protected:
    // The catalog keys differ from the file names, as with africatik_all and africatik.zip, so an
    // action has to go through the record to find its file. kalite_videos_es has no folder_name,
    // unlike the other two video records.
    static void SetUpTestSuite() {
        contents_folder_ = std::make_unique<ScratchFolder>();
        const nlohmann::json contents = {
            {"nomad_zip", entry("nomad.zip")},
            {"mathews_apk", entry("mathews.apk")},
            {"africatik_all", entry("africatik.zip")},
            {"kalite_langpack_fr", entry("kalite_langpack_fr.zip")},
            {"kalite_langpack_en", entry("kalite_langpack_en.zip")},
            {"kalite_langpack_es", entry("kalite_langpack_es.zip")},
            {"kalite_videos_fr", entry("kalite_videos_fr.tar.gz", "khan_fr")},
            {"kalite_videos_en", entry("kalite_videos_en.tar.xz", "khan_en")},
            {"kalite_videos_es", entry("kalite_videos_es.tar")},
            {"wikifundi_langpack_fr", entry("wikifundi_fr.tar.bz2")},
            {"aflatoun_content", entry("aflatoun.tar")},
            {"aflatoun_langpack_fr", entry("aflatoun_fr.zip")},
            {"aflatoun_langpack_en", entry("aflatoun_en.zip")},
        };
        use_content_file(contents_folder_->write("contents.json", contents.dump()));
    }
    static void TearDownTestSuite() {
        // Switches back to the configured file first, so the setting does not name a file in a
        // folder that is already deleted.
        use_content_file(settings().content_file);
        contents_folder_.reset();
    }

    void SetUp() override {
        // A skip in SetUp leaves out the test body but still runs TearDown, which therefore has to
        // cope with a volume that was never created.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "placement tests mount an exFAT loop device, which needs root";
        }
        cache_ = scratch_.path() / "cache";
        fs::create_directories(cache_);
        // The archives below cover zip, plain tar and tar with gzip, xz and bzip2, so the
        // extraction of each format is exercised.
        make_archive(cache_ / "nomad.zip", {dir_item("js/"), file_item("index.html", "nomad"),
                                            file_item("js/a.js", "a")});
        make_archive(cache_ / "africatik.zip", {file_item("apps/a.apk", "apk")});
        std::ofstream(cache_ / "mathews.apk") << "mathews";
        for (const std::string lang : {"fr", "en", "es"}) {
            // Plain text under a .zip name: language packs are copied and not opened, and an
            // attempt to unpack one would fail.
            std::ofstream(cache_ / ("kalite_langpack_" + lang + ".zip")) << "pack " << lang;
        }
        // Only the folder_name part of the videos is placed.
        make_archive(cache_ / "kalite_videos_fr.tar.gz",
                     {dir_item("khan_fr/"), file_item("khan_fr/v.mp4", "fr"),
                      file_item("README", "not placed")});
        make_archive(cache_ / "kalite_videos_en.tar.xz", {file_item("khan_en/v.mp4", "en")});
        make_archive(cache_ / "kalite_videos_es.tar", {file_item("khan_es/v.mp4", "es")});
        make_archive(cache_ / "wikifundi_fr.tar.bz2", {file_item("wiki/fr.db", "db")});
        make_archive(cache_ / "aflatoun.tar", {file_item("content/a.html", "afla")});
        std::ofstream(cache_ / "aflatoun_fr.zip") << "afla fr";
        std::ofstream(cache_ / "aflatoun_en.zip") << "afla en";
        volume_ = std::make_unique<ExfatVolume>(scratch_.path());
        mnt_ = volume_->mount_point();
    }
    void TearDown() override {
        // Drops the catalogs a test may have installed, so that the next one does not see them.
        set_catalog_cache(std::nullopt);
        // Unmounts while the scratch folder, which holds both the image and the mount point, still
        // exists.
        volume_.reset();
    }

    // The placement lines of the log, without the tools' calls and output.
    std::vector<std::string> placement_log() const {
        std::vector<std::string> out;
        for (const auto& text : logger_.texts("std")) {
            if (!text.starts_with("Call: ")) {
                out.push_back(text);
            }
        }
        return out;
    }

    std::string cached(const std::string& name) const { return (cache_ / name).string(); }
    std::string placed(const std::string& name) const { return (mnt_ / name).string(); }

    static std::unique_ptr<ScratchFolder> contents_folder_;
    ScratchFolder scratch_;
    fs::path cache_;
    std::unique_ptr<ExfatVolume> volume_;
    fs::path mnt_;
    RecordingLogger logger_;
};

std::unique_ptr<ScratchFolder> PlacementTest::contents_folder_;

TEST_F(PlacementTest, EachCategoryPutsItsItemsAtTheirPlace) {
    // Reserves a path as a string; make_archive then replaces the empty file with a real archive.
    const std::string resources = scratch_.write("res.zip", "");
    make_archive(resources, {file_item("docs/a.pdf", "pdf")});
    // The arguments name the file in the scratch folder, but the log expected below shows it read
    // from the cache, under the same file name.
    fs::copy_file(resources, cache_ / "res.zip");
    make_archive(cache_ / "wiki_fr.zip", {file_item("A/Home", "home")});
    set_catalog_cache(
        Catalogs{YAML::Load("all:\n"
                            "  wikipedia_fr:\n"
                            "    langid: wiki_fr\n"
                            "    url: http://mirror.example/wiki_fr.zip\n"
                            "    sha256sum: '00'\n"
                            "    size: 100\n"
                            "    type: site\n")});

    CategoryArgs enabled;
    enabled.enable = true;
    CategoryArgs edupi = enabled;
    edupi.resources_path = resources;
    CategoryArgs packages;
    // The unknown name comes first: it must be passed over without stopping the package after it.
    // Packages are chosen by this list, and enable is not set.
    packages.packages = {"unknown_package", "wikipedia_fr"};
    CategoryArgs french;
    french.languages = {"fr"};
    run_edupi_actions(cache_, mnt_, &logger_, edupi);
    run_nomad_actions(cache_, mnt_, &logger_, enabled);
    run_mathews_actions(cache_, mnt_, &logger_, enabled);
    run_africatik_actions(cache_, mnt_, &logger_, enabled);
    run_packages_actions(cache_, mnt_, &logger_, packages);
    run_wikifundi_actions(cache_, mnt_, &logger_, french);

    // The whole tree is compared, so a stray temporary folder would fail the test too. The package
    // and the apk stay whole inside their category folders, while the other archives are unpacked.
    EXPECT_THAT(
        tree(mnt_),
        ElementsAre("africatik", "africatik/apps", "africatik/apps/a.apk", "edupi_resources",
                    "edupi_resources/docs", "edupi_resources/docs/a.pdf", "mathews",
                    "mathews/mathews.apk", "nomad", "nomad/index.html", "nomad/js", "nomad/js/a.js",
                    "packages", "packages/wiki_fr.zip", "wikifundi_langpack_fr",
                    "wikifundi_langpack_fr/wiki", "wikifundi_langpack_fr/wiki/fr.db"));
    EXPECT_EQ(read_file(mnt_ / "packages/wiki_fr.zip"), read_file(cache_ / "wiki_fr.zip"));
    EXPECT_EQ(read_file(mnt_ / "mathews/mathews.apk"), "mathews");
    EXPECT_EQ(read_file(mnt_ / "wikifundi_langpack_fr/wiki/fr.db"), "db");
    // The lines must also come in the order of the calls above. The package line gives a bare file
    // name and the target folder, where the other copy line gives two full paths.
    EXPECT_THAT(
        placement_log(),
        ElementsAre("Extracting " + cached("res.zip") + " to " + placed("edupi_resources"),
                    "Extracting " + cached("nomad.zip") + " to " + placed("nomad"),
                    "Copying " + cached("mathews.apk") + " to " + placed("mathews/mathews.apk"),
                    "Extracting " + cached("africatik.zip") + " to " + placed("africatik"),
                    "Copying wiki_fr.zip to " + placed("packages"),
                    "Extracting " + cached("wikifundi_fr.tar.bz2") + " to " +
                        placed("wikifundi_langpack_fr")));
}

// A ZIM package leaves its illustration for its home-page card; one that
// cannot be read as a ZIM is placed all the same, with no picture.
TEST_F(PlacementTest, ZimPackagesLeaveTheirIllustrationInThePicturesFolder) {
    testing::make_zim(scratch_.path() / "zim-work", cache_ / "wiki_fr.2024.zim", "wiki_fr");
    std::ofstream(cache_ / "broken.zim") << "not a ZIM";
    set_catalog_cache(
        Catalogs{YAML::Load("all:\n"
                            "  wikipedia_fr:\n"
                            "    langid: wiki_fr.2024\n"
                            "    url: http://mirror.example/wiki.zim\n"
                            "    sha256sum: '00'\n"
                            "    size: 100\n"
                            "    type: zim\n"
                            "  broken:\n"
                            "    url: http://mirror.example/broken.zim\n"
                            "    sha256sum: '00'\n"
                            "    size: 9\n"
                            "    type: zim\n")});
    CategoryArgs packages;
    // The unreadable package goes first, which shows that its failure does not keep the next one
    // from being placed.
    packages.packages = {"broken", "wikipedia_fr"};

    run_packages_actions(cache_, mnt_, &logger_, packages);

    // The langid, not the catalog key or the file name in the URL, gives wiki_fr.2024 its name.
    // The picture keeps the part after the dot, so it is wiki_fr.2024.png and not wiki_fr.png.
    EXPECT_THAT(tree(mnt_),
                ElementsAre("hotspot-pictures", "hotspot-pictures/wiki_fr.2024.png", "packages",
                            "packages/broken.zim", "packages/wiki_fr.2024.zim"));
    EXPECT_EQ(read_file(mnt_ / "hotspot-pictures/wiki_fr.2024.png"),
              read_file(scratch_.path() / "zim-work/site/icon.png"));
    EXPECT_THAT(placement_log(),
                Contains(::testing::StartsWith("Cannot read the illustration of broken.zim")));
}

TEST_F(PlacementTest, KaliteTakesEachLanguagePackThenItsVideosWithTarAsRoot) {
    CategoryArgs args;
    args.languages = {"fr", "en"};
    run_kalite_actions(cache_, mnt_, &logger_, args);

    // Packs and videos alternate by language, in the order the languages were given. The log names
    // the final folder khan_fr, not the temporary one the archive is unpacked in.
    EXPECT_THAT(placement_log(), ElementsAre("Copying " + cached("kalite_langpack_fr.zip") +
                                                 " to " + placed("kalite_langpack_fr.zip"),
                                             "Extracting " + cached("kalite_videos_fr.tar.gz") +
                                                 " to " + placed("khan_fr"),
                                             "Copying " + cached("kalite_langpack_en.zip") +
                                                 " to " + placed("kalite_langpack_en.zip"),
                                             "Extracting " + cached("kalite_videos_en.tar.xz") +
                                                 " to " + placed("khan_en")));
    // Only the folder_name part; the rest went with the temporary folder.
    EXPECT_THAT(tree(mnt_), ElementsAre("kalite_langpack_en.zip", "kalite_langpack_fr.zip",
                                        "khan_en", "khan_en/v.mp4", "khan_fr", "khan_fr/v.mp4"));
    EXPECT_EQ(read_file(mnt_ / "khan_fr/v.mp4"), "fr");
    // tar run as root tries to restore file owners, which exFAT cannot store, so its complaints
    // would show up here.
    EXPECT_THAT(logger_.texts("raw_std"), IsEmpty());  // no ownership complaints from tar

    // The Spanish archives are in the cache, but the video record has no folder_name to say which
    // part to place, and the action throws.
    args.languages = {"es"};
    EXPECT_THROW(run_kalite_actions(cache_, mnt_, &logger_, args), std::runtime_error);
}

TEST_F(PlacementTest, AflatounCopiesEveryPackThenExtractsTheContentOnce) {
    CategoryArgs args;
    args.languages = {"fr", "en"};
    run_aflatoun_actions(cache_, mnt_, &logger_, args);
    // Unlike Kalite, all packs come first, and the shared content follows once however many
    // languages are asked for.
    EXPECT_THAT(
        placement_log(),
        ElementsAre("Copying " + cached("aflatoun_fr.zip") + " to " + placed("aflatoun_fr.zip"),
                    "Copying " + cached("aflatoun_en.zip") + " to " + placed("aflatoun_en.zip"),
                    "Extracting " + cached("aflatoun.tar") + " to " + placed("aflatoun_content")));
    EXPECT_THAT(tree(mnt_), ElementsAre("aflatoun_content", "aflatoun_content/content",
                                        "aflatoun_content/content/a.html", "aflatoun_en.zip",
                                        "aflatoun_fr.zip"));
}

TEST_F(PlacementTest, DisabledOrEmptyCategoriesWriteNothing) {
    CategoryArgs enabled_without_resources;
    enabled_without_resources.enable = true;
    CategoryArgs empty_resources = enabled_without_resources;
    empty_resources.resources_path = "";
    CategoryArgs disabled;
    disabled.resources_path = (cache_ / "nomad.zip").string();
    // Edupi needs both the switch and a path: the first case has a path without the switch, the
    // second the switch without a path.
    for (const auto& args : {disabled, enabled_without_resources, empty_resources}) {
        run_edupi_actions(cache_, mnt_, &logger_, args);
    }
    // The archives for these actions are in the cache, so it is the arguments alone that keep them
    // from writing.
    run_nomad_actions(cache_, mnt_, &logger_, disabled);
    run_mathews_actions(cache_, mnt_, &logger_, disabled);
    run_africatik_actions(cache_, mnt_, &logger_, disabled);
    run_packages_actions(cache_, mnt_, &logger_, disabled);
    run_kalite_actions(cache_, mnt_, &logger_, disabled);
    run_wikifundi_actions(cache_, mnt_, &logger_, disabled);
    run_aflatoun_actions(cache_, mnt_, &logger_, disabled);
    EXPECT_THAT(tree(mnt_), IsEmpty());
    // Checks all entries and not just the placement lines, so not even a tool may have been
    // called.
    EXPECT_THAT(logger_.entries(), IsEmpty());
}

TEST_F(PlacementTest, AnExistingFinalFolderReceivesTheUsefulPartUnderItsOwnName) {
    // The target exists beforehand, so khan_fr has to land inside it as videos/khan_fr instead of
    // becoming videos itself, and the old folder must survive.
    fs::create_directories(mnt_ / "videos/old");
    extract_and_move(get_content("kalite_videos_fr"), cache_, mnt_, mnt_ / "videos", &logger_);
    EXPECT_THAT(tree(mnt_ / "videos"), ElementsAre("khan_fr", "khan_fr/v.mp4", "old"));

    // Without folder_name the whole temporary folder moves in, under its name.
    extract_and_move(get_content("nomad_zip"), cache_, mnt_, mnt_ / "videos/old", &logger_);
    const std::vector<std::string> inside = tree(mnt_ / "videos/old");
    // The temporary folder's name is not known in advance, so it is read from the listing. The
    // four entries are that folder, index.html, js and js/a.js; the folder sorts first because its
    // path is the start of the others.
    ASSERT_EQ(inside.size(), 4U);
    EXPECT_EQ(read_file(mnt_ / "videos/old" / inside[0] / "index.html"), "nomad");
    EXPECT_THAT(tree(mnt_), ::testing::Contains("videos/old/" + inside[0] + "/js/a.js"));
    // The four entries just counted, plus videos, videos/khan_fr, its v.mp4 and videos/old, make
    // 8.
    EXPECT_EQ(tree(mnt_).size(), 8U);  // nothing left beside it
}

TEST_F(PlacementTest, FailedExtractionsRaiseAndLeaveNoTemporaryFolder) {
    // Replaces the good archive from SetUp with one that cannot be unpacked; the next line covers
    // an archive that is absent.
    std::ofstream(cache_ / "africatik.zip", std::ios::trunc) << "not a zip";
    fs::remove(cache_ / "nomad.zip");
    ContentRecord unsafe;
    unsafe.name = "unsafe.tar";
    // This entry would land one level above the folder it is unpacked in, so the extraction has to
    // fail.
    make_archive(cache_ / "unsafe.tar", {file_item("../escape", "x")});
    CategoryArgs enabled;
    enabled.enable = true;
    EXPECT_THROW(run_africatik_actions(cache_, mnt_, &logger_, enabled), std::runtime_error);
    EXPECT_THROW(run_nomad_actions(cache_, mnt_, &logger_, enabled), std::runtime_error);
    EXPECT_THROW(extract_and_move(unsafe, cache_, mnt_ / "sub", mnt_ / "sub/x", &logger_),
                 std::runtime_error);
    // The target's parent folder is created and stays, even though the extraction failed. It must
    // be empty: neither the temporary folder, the final folder x nor the escaping file may be left
    // in it.
    EXPECT_THAT(tree(mnt_), ElementsAre("sub"));
    EXPECT_THAT(tree(mnt_ / "sub"), IsEmpty());
}

// Copies keep the permission bits where the file system has them, and do not
// fail where it has none.
TEST_F(PlacementTest, CopyKeepsContentAndPermissionBits) {
    const fs::path tool = cache_ / "tool.bin";
    std::ofstream(tool) << std::string(3 << 20, 't');
    // 0751 is an unusual mode that a newly created file would not get by default, so a match shows
    // that the bits were copied.
    fs::permissions(tool, fs::perms(0751));
    ContentRecord record;
    record.name = "tool.bin";

    copy(record, cache_, scratch_.path() / "copied.bin", &logger_);
    EXPECT_EQ(read_file(scratch_.path() / "copied.bin"), read_file(tool));
    EXPECT_EQ(fs::status(scratch_.path() / "copied.bin").permissions(), fs::perms(0751));

    // exFAT stores no Unix permission bits, so only the content is compared for this copy.
    copy(record, cache_, mnt_ / "tool.bin", &logger_);
    EXPECT_EQ(read_file(mnt_ / "tool.bin"), read_file(tool));
    EXPECT_THAT(logger_.texts("std"),
                ElementsAre("Copying " + tool.string() + " to " + (scratch_ / "copied.bin"),
                            "Copying " + tool.string() + " to " + placed("tool.bin")));
    record.name = "missing.bin";
    // A missing source surfaces as a file system error, a more specific type than the
    // runtime_error expected from failed extractions.
    EXPECT_THROW(copy(record, cache_, mnt_ / "missing.bin", &logger_), fs::filesystem_error);
}

}  // namespace
}  // namespace hotspot
