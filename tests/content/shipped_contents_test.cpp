// The content list shipped in data/ must describe what this program makes:
// a master image laid out as the `image` tool lays it out by default, made
// from the operating-system release that the master creation and the
// playbook bundle provision. Builds take the data partition's place from it.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "console/cli.hpp"
#include "content/content.hpp"
#include "host/mount.hpp"
#include "pipeline/master_image.hpp"
#include "support/recording_guest.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"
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

TEST_F(ShippedContents, OperatingSystemImageIsTheReleaseTheBundleProvisions) {
    // The release is the one the image's name gives.
    const ContentRecord& named = get_content("raspbian_image");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(named.name, m, std::regex(R"(-(?:raspbian|raspios)-(\w+)-)")))
        << named.name;
    const std::string release = m[1];

    // The kernel lines each release shipped with, for the 32-bit ARMv7 board.
    const std::map<std::string, std::string> kernels = {
        {"stretch", R"(4\.(9|14|19)\.\d+-v7\+)"},
        {"buster", R"((4\.19|5\.4|5\.10)\.\d+-v7\+)"},
        {"bullseye", R"((5\.10|5\.15|6\.1)\.\d+-v7\+)"},
    };
    ASSERT_TRUE(kernels.contains(release)) << release;
    const ContentRecord& os = get_content("raspbian_image");
    ASSERT_TRUE(os.kernel_version.has_value());
    EXPECT_TRUE(std::regex_match(*os.kernel_version, std::regex(kernels.at(release))))
        << *os.kernel_version << " is not a " << release << " kernel";
    // A lite image of that release, whose one member is the name with .img.
    EXPECT_TRUE(std::regex_match(os.name, std::regex(R"(\d{4}-\d{2}-\d{2}-(raspbian|raspios)-)" +
                                                     release + R"((-armhf)?-lite\.zip)")))
        << os.name;
    EXPECT_TRUE(os.url.ends_with("/" + os.name)) << os.url;
}

}  // namespace
}  // namespace hotspot::testing
