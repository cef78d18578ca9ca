/*
 * Checks how settings are built from a data folder and an optional JSON file, and how the data
 * folder is found. The fixture gives each test a temporary folder; write puts a settings file
 * there and returns its path for make_settings. Bad input is expected to end in a SettingsError
 * whose text names the problem.
 */
#include "util/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hotspot {
namespace {

namespace fs = std::filesystem;

class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, so two tests of this fixture do not share a folder.
        dir_ =
            fs::temp_directory_path() /
            ("quarn-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& text) {
        auto file = dir_ / "settings.json";
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before the path is handed out. A second call replaces the first text.
        std::ofstream(file) << text;
        return file;
    }
    fs::path dir_;
};

TEST_F(SettingsFile, DefaultsDeriveFromTheDataFolder) {
    const Settings s = make_settings("/opt/data");
    EXPECT_EQ(s.content_file, "/opt/data/contents.json");
    EXPECT_EQ(s.vexpress_boot_dtb, "/opt/data/vexpress-boot/vexpress-v2p-ca15_a7.dtb");
    EXPECT_EQ(s.corvelle_path, "/opt/data/corvelle");
    EXPECT_EQ(s.sdcard_sizes, (std::vector<int>{16, 32, 64, 128, 200, 256}));
    EXPECT_EQ(s.hotspot_languages.front().first, "en");
    EXPECT_EQ(s.cache_folder_name, "quarn-hotspot.cache");
    EXPECT_EQ(s.data_partition_label, "HSPOT_DATA");
    EXPECT_EQ(s.guest_password, "lanternfy");
    // Current images may leave "pi" with a shell that refuses logins.
    EXPECT_EQ(s.guest_user, "quarn");
    EXPECT_EQ(s.default_admin_password, "gate-lock-tune");
    EXPECT_EQ(s.os_list_url, "https://downloads.raspberrypi.com/os_list_imagingutility_v4.json");
    // The path of the two connection-test addresses is fixed.
    EXPECT_TRUE(s.http_proxy_test_url.starts_with("http://"));
    EXPECT_TRUE(s.http_proxy_test_url.ends_with("/library/orvanel.yml"));
    EXPECT_TRUE(s.https_proxy_test_url.starts_with("https://"));
    EXPECT_TRUE(s.https_proxy_test_url.ends_with("/library/orvanel.yml"));
}

TEST_F(SettingsFile, ReplacesOnlyTheGivenKeys) {
    const Settings s =
        make_settings("/d", write(R"({"catalog_url": "http://127.0.0.1:8080/library/orvanel.yml",
                        "guest_password": "other", "guest_user": "builder"})"));
    EXPECT_EQ(s.catalog_url, "http://127.0.0.1:8080/library/orvanel.yml");
    EXPECT_EQ(s.guest_password, "other");
    EXPECT_EQ(s.guest_user, "builder");
    // Not in the file, so the default must remain.
    EXPECT_EQ(s.default_admin_password, "gate-lock-tune");
}

TEST_F(SettingsFile, RejectsWhatItCannotUse) {
    // In order: a key that is not known, a value of the wrong type, a top level that is no object,
    // and text cut off before its value.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"catalog": "x"})", "Unknown key \"catalog\""},
        {R"({"help_url": 3})", "must be a text"},
        {R"(["help_url"])", "must hold a JSON object"},
        {R"({"help_url": )", "not valid JSON"},
    };
    for (const auto& [text, message] : cases) {
        try {
            make_settings("/d", write(text));
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
    // A file that was named but does not exist is an error, not a reason to use the defaults.
    EXPECT_THROW(make_settings("/d", dir_ / "missing.json"), SettingsError);
}

TEST_F(SettingsFile, EnvironmentNamesTheDataFolder) {
    ::setenv("QUARN_HOTSPOT_DATA_DIR", dir_.c_str(), 1);
    // The variable has to be read at each call: a result kept from this one would fail the check
    // after unsetenv.
    EXPECT_EQ(resolve_data_dir(), dir_);
    ::unsetenv("QUARN_HOTSPOT_DATA_DIR");
    // The development tree's data folder holds the shipped data files.
    EXPECT_EQ(resolve_data_dir().filename(), "data");
}

}  // namespace
}  // namespace hotspot
