// Builds with no content server at all: a mirror made from local files and
// read from its folder gives every input of a whole console build.

#include <yaml-cpp/yaml.h>

#include "process/subprocess.hpp"
#include "support/cli_build.hpp"
#include "support/zim_maker.hpp"

namespace hotspot::testing {
namespace {

using ::testing::HasSubstr;

class MirrorBuild : public CliBuild {
  protected:
    ProgramResult mirror(std::vector<std::string> args) {
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "mirror"});
        return run_program(args, {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()},
                                  {"QUARN_HOTSPOT_SETTINGS", settings_}});
    }

    // The build's options with the mirror's package instead of the server's.
    std::vector<std::string> mirror_options(const std::string& filename) const {
        auto args = options(filename);
        const auto zim = std::find(args.begin(), args.end(), "--zim-install");
        *(zim + 1) = "wikipedia_fr_test";
        return args;
    }
};

TEST_F(MirrorBuild, AMirrorOfLocalFilesFeedsAWholeBuildWithNoServer) {
    const fs::path sources = scratch_.path() / "sources";
    fs::create_directories(sources);
    make_zim(sources / "zim", sources / "wikipedia_fr_test.zim", "wikipedia_fr_test");
    fs::copy_file(served_->path() / "master.img.zip", sources / "master.img.zip");
    scratch_.write("sources/mathews.apk", "mathews apk");
    make_archive(sources / "phet.zip", {file_item("index.html", "<p>simulations</p>")});

    const fs::path folder = scratch_.path() / "mirror";
    const auto made = mirror(
        {"make", folder.string(), "hotspot_master_image=" + (sources / "master.img.zip").string(),
         "mathews_apk=" + (sources / "mathews.apk").string(),
         (sources / "wikipedia_fr_test.zim").string(), (sources / "phet.zip").string()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;

    // The catalog describes the ZIM from its own metadata, the list the
    // master image from its partition table.
    const YAML::Node catalog = YAML::LoadFile((folder / "catalog.yml").string());
    const YAML::Node zim = catalog["all"]["wikipedia_fr_test"];
    EXPECT_EQ(zim["name"].as<std::string>(), "Wikipédia test");
    EXPECT_EQ(zim["description"].as<std::string>(), "Une petite encyclopédie");
    EXPECT_EQ(zim["language"].as<std::string>(), "fra");
    EXPECT_EQ(zim["type"].as<std::string>(), "zim");
    EXPECT_EQ(zim["url"].as<std::string>(), "files/wikipedia_fr_test.zim");
    EXPECT_EQ(zim["sha256sum"].as<std::string>(), get_checksum(sources / "wikipedia_fr_test.zim"));
    EXPECT_EQ(catalog["all"]["phet"]["type"].as<std::string>(), "site");
    const auto contents = nlohmann::json::parse(read_file(folder / "contents.json"));
    const auto& master = contents["hotspot_master_image"];
    EXPECT_EQ(master["url"], "files/master.img.zip");
    EXPECT_EQ(master["checksum"], get_checksum(sources / "master.img.zip"));
    EXPECT_EQ(master["root_partition_size"], kRootSize);
    EXPECT_EQ(master["expanded_size"], kMasterSize);
    // Hard links where the file system allows: no second copy of a GiB file.
    EXPECT_TRUE(fs::equivalent(folder / "files/master.img.zip", sources / "master.img.zip"));

    // The build reads the list and the catalog from the folder and copies
    // its files from there: the content server is never asked.
    settings_ = scratch_.write("mirror-settings.json",
                               nlohmann::json{{"contents_url", (folder / "contents.json").string()},
                                              {"catalog_url", (folder / "catalog.yml").string()}}
                                   .dump());
    const auto before = server_->requests().size();
    const auto built = cli(mirror_options("M"));
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    EXPECT_EQ(server_->requests().size(), before);
    EXPECT_THAT(built.out, HasSubstr("Image creation successful."));
    const ImageDisk disk(build_ / "M.img");
    std::map<std::string, std::string> files;
    const auto tree = disk.data_tree(scratch_.path() / "mnt", &files);
    EXPECT_THAT(tree, ::testing::Contains("packages/wikipedia_fr_test.zim"));
    EXPECT_EQ(files["packages/wikipedia_fr_test.zim"],
              read_file(sources / "wikipedia_fr_test.zim"));
    EXPECT_EQ(files["mathews/mathews.apk"], "mathews apk");

    // Sources that say nothing about what they are are refused by name.
    scratch_.write("notes.txt", "notes");
    const auto refused =
        mirror({"make", folder.string(), (scratch_.path() / "notes.txt").string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.out + refused.err, HasSubstr("Cannot tell what"));
    EXPECT_THAT(refused.out + refused.err, HasSubstr("notes.txt"));
    // A master image is checked before the mirror takes it, and refused
    // with the reason.
    make_sparse_file(scratch_.path() / "blank.img", 8 * kMiB);
    const std::vector<std::pair<std::string, std::string>> masters = {
        {"notes.txt", "notes.txt is not an image file: give a .img, .img.xz or .zip file"},
        {"blank.img", "blank.img is not a master image: it holds no DOS partition table"},
    };
    for (const auto& [file, reason] : masters) {
        const auto refusal = mirror(
            {"make", folder.string(), "hotspot_master_image=" + (scratch_.path() / file).string()});
        EXPECT_EQ(refusal.status, 1) << file;
        EXPECT_THAT(refusal.out + refusal.err,
                    HasSubstr("Refusing " + (scratch_.path() / file).string() +
                              " as hotspot_master_image: "));
        EXPECT_THAT(refusal.out + refusal.err, HasSubstr(reason));
    }
    // The mirror still names the master it took.
    EXPECT_EQ(nlohmann::json::parse(read_file(folder / "contents.json"))["hotspot_master_image"],
              master);
}

// A finished build's cache, exported and served, lets a second site repeat
// the build with nothing from the first content server.
TEST_F(MirrorBuild, AnExportedCacheServedRepeatsTheBuild) {
    ASSERT_EQ(cli(options("A")).status, 0);
    const Receipt first = expect_side_receipt(build_ / "A.img");
    const fs::path folder = scratch_.path() / "usb-disk";
    const auto exported = mirror({"export", "--build", build_.string(), folder.string()});
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    // The package keeps its catalog record; the list names the cache's files.
    const YAML::Node catalog = YAML::LoadFile((folder / "catalog.yml").string());
    EXPECT_EQ(catalog["all"]["wikipedia_test"]["description"].as<std::string>(),
              "Test encyclopedia");
    EXPECT_EQ(catalog["all"]["wikipedia_test"]["url"].as<std::string>(),
              "files/wikipedia_test.zim");
    EXPECT_FALSE(catalog["all"]["vikidia_test"]) << "not in the cache, not in the mirror";
    const auto contents = nlohmann::json::parse(read_file(folder / "contents.json"));
    EXPECT_EQ(contents["hotspot_master_image"]["url"], "files/master.img.zip");
    EXPECT_EQ(contents["mathews_apk"]["url"], "files/mathews.apk");

    SubprocessOptions piped;
    piped.stdout_mode = Output::capture;
    piped.stderr_mode = Output::discard;
    piped.environment = {{"QUARN_HOTSPOT_DATA_DIR", (scratch_.path() / "data").string()}};
    Subprocess server({HOTSPOT_EXECUTABLE, "mirror", "serve", folder.string(), "--port", "0",
                       "--bind", "127.0.0.1"},
                      piped);
    // The settings file it prints, from its line "{" to its line "}".
    std::string settings;
    while (const auto line = server.read_line(std::chrono::seconds(10))) {
        if (*line == "{" || !settings.empty()) {
            settings += *line + "\n";
        }
        if (*line == "}" && !settings.empty()) {
            break;
        }
    }
    ASSERT_FALSE(settings.empty()) << "the server printed no settings";
    settings_ = scratch_.write("served-settings.json", settings);

    build_ = scratch_.path() / "second-site";
    fs::create_directories(build_);
    const auto before = server_->requests().size();
    const auto repeated = cli(options("A"));
    server.terminate();
    server.wait();
    ASSERT_EQ(repeated.status, 0) << repeated.out << repeated.err;
    EXPECT_EQ(server_->requests().size(), before) << "the first site's server was asked";
    // Every download came from the mirror (the EduPi resources are the
    // user's own file, copied into the cache).
    const nlohmann::json served = nlohmann::json::parse(settings);
    const std::string base = served["contents_url"].get<std::string>();
    const std::string files = base.substr(0, base.rfind('/')) + "/files/";
    for (const char* name : {"master.img.zip", "mathews.apk", "wikipedia_test.zim"}) {
        EXPECT_NE(repeated.out.find(files + name), std::string::npos) << name;
    }
    EXPECT_EQ(repeated.out.find("Reusing already downloaded base image"), std::string::npos);
    expect_sound_image(build_ / "A.img");
    // The same content, to the byte: only where it came from differs.
    const Receipt second = expect_side_receipt(build_ / "A.img");
    ASSERT_EQ(second.items.size(), first.items.size());
    for (std::size_t i = 0; i < first.items.size(); ++i) {
        EXPECT_EQ(second.items[i].id, first.items[i].id);
        EXPECT_EQ(second.items[i].sha256, first.items[i].sha256) << first.items[i].id;
        EXPECT_EQ(second.items[i].size, first.items[i].size) << first.items[i].id;
    }
    EXPECT_THAT(second.items[0].source, HasSubstr("/files/master.img.zip"));
}

}  // namespace
}  // namespace hotspot::testing
