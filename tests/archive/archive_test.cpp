#include "archive/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "support/allocation.hpp"
#include "support/archive_maker.hpp"
#include "support/recording_logger.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "support/standin_calls.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::dir_item;
using ::testing::ElementsAre;
using testing::file_item;
using testing::hardlink_item;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::make_archive;
using testing::RecordingLogger;
using testing::ScopedEnv;
using testing::ScopedOverride;
using testing::ScratchFolder;
using testing::StandinCalls;
using testing::symlink_item;
using ::testing::UnorderedElementsAre;

// Binary mode keeps every byte as it is. A file that cannot be opened reads as an empty string, so
// a missing file shows up as a content mismatch and not as an exception.
std::string read_file(const fs::path& fpath) {
    std::ifstream in(fpath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every path below `folder`, relative to it, sorted.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> out;
    // Folders are listed as well as files, and a symlink to a folder is listed but not entered. A
    // missing `folder` throws, so a test expecting an empty tree must make the folder first.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.push_back(entry.path().lexically_relative(folder).string());
    }
    // Directory iteration has no set order, while ElementsAre compares position by position.
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the expected log text through list_form, so that tests can state a command as its plain
// arguments.
std::string call_line(const std::vector<std::string>& cmd) {
    return "Call: " + list_form(cmd);
}

class ArchiveTest : public ::testing::Test {
  protected:
    // A data folder holding the stand-in as 7za.exe, used on "win32", for
    // the rest of the test.
    void use_windows_tools() {
        // The override is kept in an optional member and not in a local variable, so it lasts
        // beyond this call until the fixture is destroyed.
        windows_.emplace(set_platform, Platform::on_win32);
        fs::create_directories(scratch_.path() / "data");
        fs::copy_file(fs::path(HOTSPOT_TEST_STANDINS) / "7za",
                      scratch_.path() / "data" / "7za.exe");
        tools_folder_.emplace(set_archive_tools_folder, scratch_.path() / "data");
    }

    // Makes the folder on each call, which does nothing when it is already there. A test can
    // therefore remove it between cases, or look into it after a refused extraction, without the
    // listing throwing.
    fs::path dest() const {
        fs::create_directories(scratch_.path() / "dest");
        return scratch_.path() / "dest";
    }

    // Declared before the overrides and so destroyed after them: the tools folder they point to
    // lies inside this one.
    ScratchFolder scratch_;
    RecordingLogger logger_;
    StandinCalls sevenzip_calls_;

  private:
    std::optional<ScopedOverride<Platform>> windows_;
    std::optional<ScopedOverride<std::optional<fs::path>>> tools_folder_;
};

TEST_F(ArchiveTest, UnzipFileTakesOnlyTheMemberKeepsItsFoldersAndMovesIt) {
    const fs::path zip = scratch_ / "image.zip";
    // 3 MiB of one letter, so the member is far larger than a single small read or write.
    const std::string image(3 << 20, 'i');
    make_archive(zip, {file_item("other.txt", "not wanted"), dir_item("sub/"),
                       file_item("sub/dir/image.img", image)});
    const fs::path build = scratch_.path() / "build";

    const fs::path dest = build / "B.BUILDING.img";
    EXPECT_EQ(unzip_file(zip, "sub/dir/image.img", build, dest), dest);
    EXPECT_EQ(read_file(dest), image);
    // The exact list proves three things: other.txt was not extracted, the member's own folders
    // were made, and image.img was moved to `dest` and not copied.
    EXPECT_THAT(tree(build), ElementsAre("B.BUILDING.img", "sub", "sub/dir"));

    // Without a destination the member stays at its own path below `build`, whose folders are
    // there already from the first call.
    const fs::path kept = unzip_file(zip, "sub/dir/image.img", build);
    EXPECT_EQ(kept, build / "sub/dir/image.img");
    EXPECT_EQ(read_file(kept), image);
}

TEST_F(ArchiveTest, ZeroRunsOfADiskImageBecomeHolesWithTheSameContent) {
    if (!testing::keeps_holes(scratch_.path())) {
        GTEST_SKIP() << scratch_.path() << " is on a file system without holes";
    }
    // Data, then zeros with a few blocks of data strewn in them (a file
    // system's metadata, never aligned on the archive's blocks), then data
    // again and zeros up to the end: a disk image with an empty partition last.
    constexpr std::size_t kMiB = 1 << 20;
    std::string image(3 * kMiB, 'd');
    std::string strewn(8 * kMiB, '\0');
    // Starts at 68 KiB and steps by 256 KiB, which puts 32 blocks of 4 KiB into the 8 MiB, the
    // last one at 8004 KiB.
    for (std::size_t at = 68 * std::size_t{1024}; at + 4096 <= strewn.size();
         at += 256 * std::size_t{1024}) {
        strewn.replace(at, 4096, 4096, 's');
    }
    // A single byte at 5 MiB + 1234, between the strewn blocks at 4932 and 5188 KiB. Code that
    // judged a block by its first bytes would take this one for zeros and lose the "b".
    strewn[5 * kMiB + 1234] = 'b';
    image += strewn;
    image.append(kMiB, 'e');
    // Brings the image to 3 + 8 + 1 + 16 = 28 MiB. With zeros last, no data is written at the end,
    // yet the file must still get its full length, which the size check below covers.
    image.append(16 * kMiB, '\0');
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "stored" : "deflated");
        const fs::path zip = scratch_ / "image.zip";
        make_archive(zip, {file_item("image.img", image)}, store);
        const fs::path build = scratch_.path() / "build";
        // The second round must start from nothing, or the room measured could be that of the file
        // left by the first.
        fs::remove_all(build);

        const fs::path out = unzip_file(zip, "image.img", build);
        EXPECT_EQ(fs::file_size(out), image.size());
        // EXPECT_EQ would put both 28 MiB strings into the message on a mismatch.
        EXPECT_TRUE(read_file(out) == image);
        // Only the 4 KiB blocks holding data take room (and their map).
        EXPECT_LE(testing::allocated_bytes(out), testing::sparse_room(image));
    }
}

TEST_F(ArchiveTest, UnzipFileRaisesForAMissingMemberOrADamagedArchive) {
    const fs::path zip = scratch_ / "image.zip";
    make_archive(zip, {file_item("a.img", "a")});
    // Caught by hand because the exact message matters, not just the type. The member is missing
    // here while the archive itself is sound; the two checks further down take a file that is no
    // zip and a path that does not exist.
    try {
        unzip_file(zip, "b.img", scratch_.path());
        FAIL() << "no error for a missing member";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "There is no item named 'b.img' in the archive");
    }
    const std::string garbage = scratch_.write("garbage.zip", "this is not a zip file");
    EXPECT_THROW(unzip_file(garbage, "a.img", scratch_.path() / "out"), std::runtime_error);
    EXPECT_THROW(unzip_file(scratch_ / "missing.zip", "a.img", scratch_.path()),
                 std::runtime_error);
}

TEST_F(ArchiveTest, AMemberWithABadChecksumLeavesNoFileBehind) {
    const fs::path zip = scratch_ / "image.zip";
    const std::string data = "start-" + std::string(100000, 'x') + "-end";
    // Stored and not deflated, so the data stands in the archive byte for byte and can be found
    // and altered there.
    make_archive(zip, {file_item("dir/image.img", data)}, /*store=*/true);
    // Flip one byte of the stored data: the CRC no longer matches.
    std::string bytes = read_file(zip);
    const auto at = bytes.find("start-");
    ASSERT_NE(at, std::string::npos);
    // Offset 1000 lies among the 100000 "x" that follow the 6 bytes of "start-". The length stays
    // the same, so only the checksum can tell.
    bytes[at + 1000] = 'y';
    // The temporary stream closes at the end of this statement, so the changed bytes are on disk
    // before the archive is opened again.
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;

    const fs::path build = scratch_.path() / "build";
    EXPECT_THROW(unzip_file(zip, "dir/image.img", build, build / "out.img"), std::runtime_error);
    EXPECT_THAT(tree(build), ElementsAre("dir"));  // neither the member nor a partial file
    // Extracting the whole archive must clean up as well, here into a folder where "dir" is
    // already present.
    EXPECT_THROW(unzip_archive(zip, build), std::runtime_error);
    EXPECT_THAT(tree(build), ElementsAre("dir"));
}

TEST_F(ArchiveTest, UnzipArchiveExtractsEveryMemberAndNeverMakesLinks) {
    const fs::path zip = scratch_ / "app.zip";
    make_archive(zip, {dir_item("app/"), dir_item("app/empty/"), file_item("app/index.html", "<p>"),
                       file_item("app/js/main.js", "go()"), symlink_item("app/link", "/etc/passwd"),
                       file_item("top.txt", "top")});
    unzip_archive(zip, scratch_.path() / "out");
    const fs::path out = scratch_.path() / "out";
    // app/empty shows that a folder entry is kept even with nothing inside, and app/link is there
    // as an ordinary file.
    EXPECT_THAT(tree(out), ElementsAre("app", "app/empty", "app/index.html", "app/js",
                                       "app/js/main.js", "app/link", "top.txt"));
    EXPECT_EQ(read_file(out / "app/js/main.js"), "go()");
    EXPECT_FALSE(fs::is_symlink(out / "app/link"));
    // A zip stores a symlink's target as the entry's data, so that text is what the plain file
    // holds.
    EXPECT_EQ(read_file(out / "app/link"), "/etc/passwd");
    // The same for one member taken alone, whose CRC is checked by us.
    const fs::path link = unzip_file(zip, "app/link", scratch_.path() / "one");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "/etc/passwd");
}

TEST_F(ArchiveTest, UnsupportedNamesFailBeforeAnythingRuns) {
    // Suffixes are matched with their case, so "a.ZIP" and "a.TAR.GZ" are refused, and a bare
    // "zip" without a dot is no suffix at all.
    for (const std::string name : {"a.tgz", "a.7z", "a.ZIP", "a.TAR.GZ", "a.tar.lz", "zip"}) {
        const std::string path = scratch_.write(name, "data");
        try {
            unarchive(path, dest(), &logger_);
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Archive format extraction not supported: " + path);
        }
    }
    // A command that was run would have left a "Call:" entry, so an empty log means the name was
    // refused first.
    EXPECT_THAT(logger_.entries(), IsEmpty());
    EXPECT_THAT(tree(dest()), IsEmpty());
}

TEST_F(ArchiveTest, ZipIsExtractedInProcessOnEveryPlatform) {
    use_windows_tools();
    const fs::path zip = scratch_ / "nomad.zip";
    make_archive(zip, {file_item("nomad/index.html", "hi")});
    for (const std::string name : {"linux", "darwin", "win32"}) {
        // Lies over the override made by use_windows_tools and ends with each round, so every
        // platform is set afresh.
        const ScopedOverride host(set_platform, platform_from_name(name));
        const fs::path out = scratch_.path() / name;
        fs::create_directories(out);
        unarchive(zip, out, &logger_);
        EXPECT_EQ(read_file(out / "nomad/index.html"), "hi") << name;
    }
    // One logger serves all three rounds, so this covers each platform; the call record adds that
    // 7za, though available, was not used.
    EXPECT_THAT(logger_.entries(), IsEmpty());
    EXPECT_THAT(sevenzip_calls_.lines(), IsEmpty());
}

TEST_F(ArchiveTest, TarRunsOnceWithTheFixedArgumentsOnLinuxAndMacos) {
    const fs::path archive = scratch_ / "videos.tar.xz";
    make_archive(archive, {dir_item("videos/"), file_item("videos/a.mp4", "frames")});
    // A minute of slack, since file times can be coarser than the clock and fall slightly before
    // it.
    const auto start = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    // The system's tar is at both places on this host.
    for (const auto& [name, tar] : {std::pair{"linux", "/bin/tar"}, {"darwin", "/usr/bin/tar"}}) {
        const ScopedOverride host(set_platform, platform_from_name(name));
        // A fresh logger for each round, so the exact list below also proves that tar ran just
        // once.
        RecordingLogger logger;
        const fs::path out = scratch_.path() / name;
        fs::create_directories(out);
        unarchive(archive, out, &logger);
        EXPECT_THAT(logger.texts("std"), ElementsAre(call_line({tar, "-C", out.string(), "-x", "-m",
                                                                "-o", "-f", archive.string()})));
        EXPECT_EQ(read_file(out / "videos/a.mp4"), "frames");
        // -m: the time of extraction, not the archive's 2001.
        EXPECT_GT(fs::last_write_time(out / "videos/a.mp4"), start);
    }
}

TEST_F(ArchiveTest, AFailingTarRaisesAfterLoggingItsOutput) {
    const fs::path archive = scratch_ / "pack.tar";
    make_archive(archive, {file_item("a.txt", "a")});
    // The target folder is never made, so tar itself fails on its -C argument and its complaint
    // names the folder. The log is looked at after the exception to show that the output was not
    // lost with it.
    EXPECT_THROW(unarchive(archive, scratch_.path() / "no-such-folder", &logger_),
                 CheckCallException);
    EXPECT_THAT(logger_.texts("raw_std"), ::testing::Contains(HasSubstr("no-such-folder")));
}

TEST_F(ArchiveTest, WindowsPlainTarTakesOneSevenZipRun) {
    use_windows_tools();
    const fs::path archive = scratch_ / "pack.tar";
    make_archive(archive, {file_item("pack/a.txt", "a")});
    unarchive(archive, dest(), &logger_);

    const std::string sevenzip = (scratch_.path() / "data" / "7za.exe").string();
    EXPECT_THAT(sevenzip_calls_.lines(),
                ElementsAre("7za.exe\tx\t-o" + dest().string() + "\t" + archive.string()));
    EXPECT_THAT(logger_.texts("std"),
                ElementsAre(call_line({sevenzip, "x", "-o" + dest().string(), archive.string()})));
    EXPECT_THAT(logger_.texts("raw_std"), ::testing::Contains("Everything is Ok\n"));
    EXPECT_EQ(read_file(dest() / "pack/a.txt"), "a");
}

TEST_F(ArchiveTest, WindowsCompressedTarTakesTwoPipedRunsAndNoTemporaryTar) {
    use_windows_tools();
    const std::string sevenzip = (scratch_.path() / "data" / "7za.exe").string();
    for (const std::string suffix : {".tar.gz", ".tar.bz2", ".tar.xz"}) {
        // The record is shared by all rounds, and the exact match below allows only this round's
        // two calls.
        sevenzip_calls_.clear();
        const fs::path archive = scratch_ / ("videos" + suffix);
        const fs::path out = scratch_.path() / ("out" + suffix);
        fs::create_directories(out);
        // 200000 bytes are more than the 64 KiB a Linux pipe holds by default, so the first run
        // can only finish while the second is reading.
        make_archive(archive, {dir_item("v/"), file_item("v/a.mp4", std::string(200000, 'f'))});
        RecordingLogger logger;
        unarchive(archive, out, &logger);

        // Both run at once, so their own records may come in either order.
        EXPECT_THAT(sevenzip_calls_.lines(),
                    UnorderedElementsAre("7za.exe\tx\t-so\t" + archive.string(),
                                         "7za.exe\tx\t-si\t-ttar\t-o" + out.string()));
        EXPECT_THAT(logger.texts("std"),
                    ElementsAre(call_line({sevenzip, "x", "-so", archive.string()}),
                                call_line({sevenzip, "x", "-si", "-ttar", "-o" + out.string()})));
        // The unpacker's lines as they come, its undecodable byte dropped.
        EXPECT_THAT(logger.texts("raw_std"), ::testing::Contains("Everything is Ok \n"));
        // An intermediate tar left in the destination would appear in this list.
        EXPECT_THAT(tree(out), ElementsAre("v", "v/a.mp4")) << suffix;
        EXPECT_EQ(read_file(out / "v/a.mp4"), std::string(200000, 'f'));
    }
}

TEST_F(ArchiveTest, WindowsUnpackerFailureRaises) {
    use_windows_tools();
    const ScopedEnv fail("STANDIN_7ZA_FAIL", "unpack");
    const fs::path archive = scratch_ / "videos.tar.gz";
    make_archive(archive, {file_item("a.mp4", "frames")});
    EXPECT_THROW(unarchive(archive, dest(), &logger_), CheckCallException);
    EXPECT_THAT(logger_.texts("raw_std"), ::testing::Contains("ERROR: Data Error \n"));
}

// Each archive holds one member that would land outside the destination; the
// error names it and nothing at all is written, inside or outside.
TEST_F(ArchiveTest, MembersLandingOutsideTheDestinationAreRefused) {
    using testing::ArchiveItem;
    // The suffix of `archive` selects the format, and `offender` is the member name the error must
    // give.
    struct Case {
        std::string archive;
        std::vector<ArchiveItem> items;
        std::string offender;
    };
    const std::string outside = (scratch_.path() / "outside").string();
    // In chain.tar.bz2, "m" read as text leads to d, but d/e/l really leads to f at the top of the
    // destination, so the two ".." after it end one folder above. In through.tar the link itself
    // is harmless, yet l/evil is refused for passing through it.
    const std::vector<Case> cases = {
        {"abs.tar",
         {file_item("ok.txt", "ok"), file_item(outside + "/evil", "x")},
         outside + "/evil"},
        {"dots.tar.xz", {file_item("a/../../outside/evil", "x")}, "a/../../outside/evil"},
        {"link-up.tar", {symlink_item("l", "../outside")}, "l"},
        {"link-abs.tar.gz", {symlink_item("l", outside)}, "l"},
        // Each link stays inside by itself; followed together they climb out.
        {"chain.tar.bz2",
         {dir_item("d/e/"), symlink_item("d/e/l", "../../f"), symlink_item("m", "d/e/l/../..")},
         "m"},
        {"through.tar",
         {dir_item("sub/"), symlink_item("l", "sub"), file_item("l/evil", "x")},
         "l/evil"},
        {"hard.tar", {hardlink_item("h", "../outside/secret")}, "h"},
        {"up.zip",
         {file_item("ok.txt", "ok"), file_item("../outside/evil", "x")},
         "../outside/evil"},
        {"abs.zip", {file_item(outside + "/evil", "x")}, outside + "/evil"},
    };
    for (const auto& c : cases) {
        // Each case gets an empty destination, while `outside` is kept, so anything a case wrote
        // there would fail its own check.
        fs::remove_all(scratch_.path() / "dest");
        fs::create_directories(outside);
        const fs::path archive = scratch_ / c.archive;
        make_archive(archive, c.items);
        try {
            unarchive(archive, dest(), &logger_);
            ADD_FAILURE() << c.archive << " was extracted";
        } catch (const UnsafeArchiveMember& e) {
            // The colon closes the name, so a longer name that merely begins like the offender
            // does not match.
            EXPECT_THAT(e.what(), HasSubstr("member " + c.offender + ":")) << c.archive;
        }
        // abs.tar and up.zip begin with a harmless ok.txt; its absence shows that all members are
        // checked before the first one is written.
        EXPECT_THAT(tree(dest()), IsEmpty()) << c.archive;
        EXPECT_THAT(tree(outside), IsEmpty()) << c.archive;
    }
    EXPECT_THAT(logger_.entries(), IsEmpty());  // tar never ran
    // Asking for such a member by name does not get round the check either. The loop left up.zip
    // in the scratch folder.
    EXPECT_THROW(unzip_file(scratch_ / "up.zip", "../outside/evil", dest()), UnsafeArchiveMember);
    EXPECT_THAT(tree(outside), IsEmpty());
}

TEST_F(ArchiveTest, LinksThatStayInsideAreExtracted) {
    const fs::path archive = scratch_ / "lib.tar.gz";
    make_archive(archive,
                 {dir_item("lib/"), file_item("lib/libx.so.1", "elf"),
                  symlink_item("lib/libx.so", "libx.so.1"), dir_item("share/"),
                  symlink_item("share/lib", "../lib"), symlink_item("share/x", "lib/libx.so"),
                  hardlink_item("lib/copy", "lib/libx.so.1")});
    unarchive(archive, dest(), &logger_);
    // Reading share/x follows three links: it leads to share/lib/libx.so, share/lib leads to lib,
    // and libx.so there leads to libx.so.1. A symlink's target counts from its own folder, but a
    // hard link's from the top of the archive, hence "lib/libx.so.1" for lib/copy.
    EXPECT_EQ(read_file(dest() / "share/x"), "elf");
    EXPECT_EQ(read_file(dest() / "lib/copy"), "elf");
}

TEST(ArchiveMembers, WindowsNamesAlsoSplitOnBackslashAndKnowDrives) {
    // Only the name is set, the other fields keep their defaults, so the answer depends on the
    // name and the `windows` flag alone. The flag is an argument, so both readings are tested
    // without changing the platform.
    const auto refused = [](const std::string& name, bool windows) {
        ArchiveMember member;
        member.name = name;
        try {
            check_archive_members({member}, windows);
            return false;
        } catch (const UnsafeArchiveMember&) {
            return true;
        }
    };
    // In turn: climbing out with "..", starting at the root of the current drive, a full drive
    // path, and a path relative to a drive's current folder, which has no separator at all.
    for (const std::string name : {R"(a\..\..\evil)", R"(\evil)", R"(C:\evil)", "c:evil"}) {
        EXPECT_TRUE(refused(name, true)) << name;
        EXPECT_FALSE(refused(name, false)) << name;  // plain, if odd, names elsewhere
    }
    // A backslash alone is no reason to refuse: this is b.txt in the folder a, inside the
    // destination.
    EXPECT_FALSE(refused("a\\b.txt", true));
}

}  // namespace
}  // namespace hotspot
