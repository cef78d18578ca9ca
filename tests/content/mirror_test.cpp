#include "content/mirror.hpp"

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
    const std::string image = scratch.write(name, std::string(3000, 'x'));
    make_mirror(folder, {describe_source(image, "raspbian_image")}, &logger);
    const auto table = load_contents(folder / "contents.json");
    ASSERT_EQ(table[1].first, "raspbian_image");
    const ContentRecord& held = table[1].second;
    EXPECT_EQ(held.name, name);
    EXPECT_EQ(held.checksum, get_checksum(image));
    EXPECT_EQ(held.archive_size, 3000);
    EXPECT_EQ(held.url, "file://" + (folder / "files" / name).string());
    // No list is read for it: this address would fail.
    EXPECT_EQ(resolve_os_image(held, "http://127.0.0.1:9/os_list.json", std::nullopt), held);
    use_content_file(settings().content_file);
}

// The data partition starts one sector after the root partition size the
// list states: the table gives that size back, from the image or its ZIP.
TEST(Mirror, RootPartitionSizeComesFromTheImagesTable) {
    ScratchFolder scratch;
    const fs::path image = scratch.path() / "master.img";
    std::ofstream(image).close();
    fs::resize_file(image, 64U << 20U);
    const auto sfdisk = run_program(
        {"/usr/bin/sh", "-c",
         "printf 'label: dos\\nstart=2048, size=8192, type=c\\nstart=10240, size=22529, "
         "type=83\\nstart=32769, size=90000, type=7\\n' | sfdisk --quiet '" +
             image.string() + "'"});
    ASSERT_EQ(sfdisk.status, 0) << sfdisk.err;
    EXPECT_EQ(master_root_partition_size(image), 32768U * 512U);

    std::ifstream in(image, std::ios::binary);
    std::string head(1U << 20U, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    make_archive(scratch.path() / "master.img.zip", {file_item("master.img", head)});
    EXPECT_EQ(master_root_partition_size(scratch.path() / "master.img.zip"), 32768U * 512U);

    make_archive(scratch.path() / "two.zip", {file_item("a.img", head), file_item("b.img", head)});
    EXPECT_EQ(master_root_partition_size(scratch.path() / "two.zip"), std::nullopt);
    scratch.write("blank.img", std::string(4096, '\0'));
    EXPECT_EQ(master_root_partition_size(scratch.path() / "blank.img"), std::nullopt);
}

}  // namespace
}  // namespace hotspot::testing
