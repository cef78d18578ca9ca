#include "mirror/mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "content/content.hpp"
#include "content/os_list.hpp"
#include "support/archive_maker.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

nlohmann::json read_json(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

TEST(Mirror, GrowsByTheFilesAddedAndRefusesWhatItCannotTell) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "other");
    fs::create_directories(scratch.path() / "busy");
    make_archive(scratch.path() / "phet.zip", {file_item("index.html", "<p>phet</p>")});
    make_archive(scratch.path() / "other/phet.zip", {file_item("index.html", "<p>other</p>")});
    make_archive(scratch.path() / "maps.zip", {file_item("index.html", "<p>maps</p>")});
    const fs::path folder = scratch.path() / "mirror";
    RecordingLogger logger;

    make_mirror(folder, {describe_source(scratch.path() / "phet.zip")}, &logger);
    // The list starts as the one builds use now, so every entry is there.
    const auto contents = read_json(folder / "contents.json");
    EXPECT_EQ(contents.size(), CONTENTS().size());
    // Adding to the mirror keeps what it held.
    make_mirror(folder, {describe_source(scratch.path() / "maps.zip")}, &logger);
    const YAML::Node catalog = YAML::LoadFile((folder / "catalog.yml").string());
    ASSERT_EQ(catalog["all"].size(), 2U);
    EXPECT_EQ(catalog["all"]["phet"]["sha256sum"].as<std::string>(),
              get_checksum(scratch.path() / "phet.zip"));
    EXPECT_EQ(catalog["all"]["maps"]["url"].as<std::string>(), "files/maps.zip");
    EXPECT_EQ(catalog["all"]["maps"]["size"].as<std::uint64_t>(),
              fs::file_size(scratch.path() / "maps.zip"));
    // Written as text, the catalog's check takes a version like "1".
    std::ifstream text(folder / "catalog.yml");
    const std::string written((std::istreambuf_iterator<char>(text)), {});
    EXPECT_NE(written.find("version: \"1\""), std::string::npos) << written;

    // A folder that is neither empty nor a mirror, two files claiming one
    // name, an entry the list lacks, a folder as a source.
    scratch.write("busy/notes.txt", "mine");
    EXPECT_THROW(make_mirror(scratch.path() / "busy",
                             {describe_source(scratch.path() / "maps.zip")}, &logger),
                 MirrorError);
    EXPECT_THROW(make_mirror(folder,
                             {describe_source(scratch.path() / "phet.zip"),
                              describe_source(scratch.path() / "other/phet.zip")},
                             &logger),
                 MirrorError);
    EXPECT_THROW(describe_source(scratch.path() / "maps.zip", "no_such_entry"), MirrorError);
    EXPECT_THROW(describe_source(scratch.path() / "other"), MirrorError);
}

// The shipped list names the operating-system image without a checksum: a
// mirror keeps it so (looked up at run time) until it holds the image, whose
// record is then concrete and used as it is.
TEST(Mirror, HoldsTheOperatingSystemImageAsAConcreteRecord) {
    use_content_file(fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data" / "contents.json");
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / "mirror";
    RecordingLogger logger;
    make_archive(scratch.path() / "phet.zip", {file_item("index.html", "<p>phet</p>")});
    make_mirror(folder, {describe_source(scratch.path() / "phet.zip")}, &logger);
    EXPECT_TRUE(read_json(folder / "contents.json")["raspbian_image"]["checksum"].is_null());
    EXPECT_FALSE(get_content("raspbian_image").checksum);
    EXPECT_FALSE(load_contents(folder / "contents.json")[1].second.checksum);

    const std::string name = "2025-12-04-raspios-trixie-armhf-lite.img.xz";
    const std::string raw =
        scratch.write("2025-12-04-raspios-trixie-armhf-lite.img", std::string(3000, 'x'));
    ASSERT_EQ(run_program({"/usr/bin/xz", "-T1", raw}).status, 0);
    const std::string image = raw + ".xz";
    make_mirror(folder, {describe_source(image, "raspbian_image")}, &logger);
    const auto table = load_contents(folder / "contents.json");
    ASSERT_EQ(table[1].first, "raspbian_image");
    const ContentRecord& held = table[1].second;
    EXPECT_EQ(held.name, name);
    EXPECT_EQ(held.checksum, get_checksum(image));
    EXPECT_EQ(held.archive_size, static_cast<std::int64_t>(fs::file_size(image)));
    EXPECT_EQ(held.expanded_size, 3000);
    EXPECT_EQ(held.url, "file://" + (folder / "files" / name).string());
    // No list is read for it: this address would fail.
    EXPECT_EQ(resolve_os_image(held, "http://127.0.0.1:9/os_list.json", std::nullopt), held);
    use_content_file(settings().content_file);
}

// An entry's sizes: what a check of the file read (a master image's), else
// an .img.xz's image size from its index. A file other than the entry's
// former one drops the former's digest of the image inside.
TEST(Mirror, AnEntryTakesTheItemsSizesAndDropsAStaleImageDigest) {
    ScratchFolder scratch;
    std::string image(3U << 20U, '\0');
    image.replace(1U << 20U, 5, "data!");
    std::ofstream(scratch.path() / "os.img", std::ios::binary) << image;
    const auto xz = run_program({"/usr/bin/xz", "-k", "-T1", (scratch.path() / "os.img").string()});
    ASSERT_EQ(xz.status, 0) << xz.err;
    const fs::path os = scratch.path() / "os.img.xz";

    // The list as a publisher gives it: the image's digest beside the
    // archive's, once for another file, once for this very one.
    auto list = read_json(fs::path(HOTSPOT_TEST_FIXTURES) / "content/contents.json");
    list["raspbian_image"]["extract_sha256"] = std::string(64, 'e');
    list["nomad_zip"]["checksum"] = get_checksum(os);
    list["nomad_zip"]["extract_sha256"] = std::string(64, 'f');
    std::ofstream(scratch.path() / "list.json") << list.dump();
    use_content_file(scratch.path() / "list.json");
    struct Restore {
        ~Restore() { use_content_file(settings().content_file); }
    } const restore;

    MirrorItem master{scratch.path() / "os.img", "hotspot_master_image", "", ""};
    master.expanded_size = 123456789;
    master.root_partition_size = 4096;
    RecordingLogger logger;
    make_mirror(
        scratch.path() / "mirror",
        {MirrorItem{os, "raspbian_image", "", ""}, MirrorItem{os, "nomad_zip", "", ""}, master},
        &logger);
    const auto contents = read_json(scratch.path() / "mirror/contents.json");
    EXPECT_EQ(contents["raspbian_image"]["expanded_size"], image.size());
    EXPECT_EQ(contents["raspbian_image"]["archive_size"], fs::file_size(os));
    EXPECT_FALSE(contents["raspbian_image"].contains("extract_sha256"));
    EXPECT_EQ(contents["nomad_zip"]["extract_sha256"], std::string(64, 'f'));
    EXPECT_EQ(contents["hotspot_master_image"]["expanded_size"], 123456789);
    EXPECT_EQ(contents["hotspot_master_image"]["root_partition_size"], 4096);

    // An .img.xz that is no xz data is refused before it is placed.
    scratch.write("fake.img.xz", "not compressed");
    EXPECT_THAT(
        [&] {
            make_mirror(scratch.path() / "mirror",
                        {MirrorItem{scratch.path() / "fake.img.xz", "raspbian_image", "", ""}},
                        &logger);
        },
        ::testing::ThrowsMessage<MirrorError>(::testing::HasSubstr("fake.img.xz is not xz data")));
    EXPECT_FALSE(fs::exists(scratch.path() / "mirror/files/fake.img.xz"));
}

}  // namespace
}  // namespace hotspot::testing
