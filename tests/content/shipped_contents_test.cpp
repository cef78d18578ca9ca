// The content list shipped in data/ must describe what this program makes:
// a master image laid out as the `image` tool lays it out by default, and the
// plain operating-system image it starts from as a real address whose
// checksums come from Raspberry Pi's list. Builds take the data partition's
// place from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "console/cli.hpp"
#include "content/content.hpp"
#include "content/os_list.hpp"
#include "host/mount.hpp"
#include "pipeline/master_image.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kShipped = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data" / "contents.json";

class ShippedContents : public ::testing::Test {
  protected:
    void SetUp() override { use_content_file(kShipped); }
    void TearDown() override { use_content_file(settings().content_file); }

    // A default of the `image` tool as its help shows it ("--root TEXT [7]").
    static std::string image_default(const std::string& option) {
        const auto help = run_program({HOTSPOT_EXECUTABLE, "image", "--help"});
        std::smatch m;
        if (!std::regex_search(help.out, m, std::regex(option + R"( \w+(?:=| \[)(\d+))"))) {
            ADD_FAILURE() << "no default for " << option << " in:\n" << help.out;
            return "";
        }
        return m[1];
    }
};

TEST_F(ShippedContents, MasterImageIsWhatTheImageToolMakesByDefault) {
    const MasterSizes made = master_sizes(image_default("--root"), image_default("--size"));
    const ContentRecord& master = get_content("hotspot_master_image");
    ASSERT_TRUE(master.root_partition_size.has_value());
    const auto root = static_cast<std::uint64_t>(*master.root_partition_size);

    EXPECT_GE(root, MIN_ROOT_SIZE);
    EXPECT_EQ(root, made.root_size);
    EXPECT_EQ(master.expanded_size, static_cast<double>(made.disk_size));

    // The smallest image size the front ends accept leaves the data
    // partition the room a build without content needs, shrunk or not.
    const auto smallest = static_cast<std::uint64_t>(master.expanded_size);
    EXPECT_NO_THROW(get_start_offset(root, smallest));
    RecordingLogger logger;
    const double required = get_required_image_size({}, &logger);
    for (const bool shrink : {true, false}) {
        EXPECT_GE(static_cast<double>(physical_image_size(required, smallest, shrink)), required)
            << "shrink " << shrink;
    }
}

// The plain image is not named in the list: a real address to show where it
// comes from, and nothing to check it by, so that its checksum and sizes are
// read from Raspberry Pi's list at run time rather than made up here.
TEST_F(ShippedContents, OperatingSystemImageIsLookedUpAtRunTime) {
    std::ifstream in(kShipped);
    const auto raw = nlohmann::json::parse(in).at("raspbian_image");
    EXPECT_TRUE(raw.at("url").get<std::string>().starts_with("https://downloads.raspberrypi.com/"))
        << raw;
    for (const char* made_up :
         {"checksum", "extract_sha256", "archive_size", "expanded_size", "kernel_version"}) {
        EXPECT_TRUE(!raw.contains(made_up) || raw[made_up].is_null()) << made_up << " in " << raw;
    }

    // Read as the program reads it, the record leads to the list.
    const ContentRecord& shipped = get_content("raspbian_image");
    EXPECT_FALSE(shipped.checksum);
    ScratchFolder root;
    HttpServer server(root.path(), {{"/os_list.json", {{"body_file", "list.json"}}}});
    nlohmann::json list = {
        {"os_list",
         {{{"name", "Raspberry Pi OS Lite (32-bit)"},
           {"url",
            "https://downloads.raspberrypi.com/raspios_lite_armhf/images/"
            "raspios_lite_armhf-2025-12-04/2025-12-04-raspios-trixie-armhf-lite.img.xz"},
           {"release_date", "2025-12-04"},
           {"extract_size", 2768240640},
           {"extract_sha256", std::string(64, 'e')},
           {"image_download_size", 481296384},
           {"image_download_sha256", std::string(64, 'd')},
           {"architecture", "armhf"}}}}};
    root.write("list.json", list.dump());
    const ContentRecord resolved =
        resolve_os_image(shipped, server.url("/os_list.json"), std::nullopt);
    EXPECT_EQ(resolved.name, "2025-12-04-raspios-trixie-armhf-lite.img.xz");
    EXPECT_EQ(resolved.checksum, std::string(64, 'd'));
    EXPECT_THAT(server.requests(), ::testing::ElementsAre("GET /os_list.json"));
}

}  // namespace
}  // namespace hotspot::testing
