#include "util/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/scoped_override.hpp"
#include "util/platform.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using testing::ScopedOverride;

// Points HOME at a private folder and clears the proxy variables.
class PreferencesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quarn-prefs-XXXXXX";
        home_ = mkdtemp(pattern);
        for (const char* name : {"HOME", "HTTP_PROXY", "HTTPS_PROXY", "LOCALAPPDATA"}) {
            if (const char* v = std::getenv(name)) {
                saved_.emplace_back(name, v);
            }
            ::unsetenv(name);
        }
        ::setenv("HOME", home_.c_str(), 1);
        get_prefs(true);
        get_proxies(true, true);
    }
    void TearDown() override {
        for (const char* name : {"HOME", "HTTP_PROXY", "HTTPS_PROXY", "LOCALAPPDATA"}) {
            ::unsetenv(name);
        }
        for (const auto& [k, v] : saved_) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        fs::remove_all(home_);
    }
    std::string read_file(const fs::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PreferencesTest, PathFollowsTheHost) {
    EXPECT_EQ(get_prefs_path(), home_ / ".config" / "quarn-hotspot.prefs");
    EXPECT_TRUE(fs::is_directory(home_ / ".config"));
    {
        const ScopedOverride host(set_platform, Platform::on_darwin);
        EXPECT_EQ(get_prefs_path(),
                  home_ / "Library" / "Application Support" / "quarn-hotspot.prefs");
    }
    const ScopedOverride host(set_platform, Platform::on_win32);
    EXPECT_EQ(get_prefs_path(), home_ / "quarn-hotspot.prefs");
    ::setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
    EXPECT_EQ(get_prefs_path(), home_ / "local" / "quarn-hotspot.prefs");
}

TEST_F(PreferencesTest, SavesAsciiJsonAndReloads) {
    Preferences prefs = {{"HTTP_PROXY", "http://proxy:3128"}, {"note", "café"}};
    ASSERT_TRUE(save_prefs(prefs));
    const std::string text = read_file(get_prefs_path());
    EXPECT_EQ(text,
              "{\n    \"HTTP_PROXY\": \"http://proxy:3128\",\n    \"note\": \"caf\\u00e9\"\n}");
    EXPECT_EQ(get_prefs()["note"], "café");
    // Proxy addresses may carry a password.
    EXPECT_EQ(fs::status(get_prefs_path()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PreferencesTest, MalformedFileIsEmptyAndReported) {
    std::ofstream(get_prefs_path()) << "{\"HTTP_PROXY\": ";
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(get_prefs(true).empty());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Failed to parse prefs at " + get_prefs_path().string() + ": "))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(PreferencesTest, UnreadableFileIsEmptyAndReported) {
    struct Case {
        const char* what;
        void (*make)(const fs::path&);
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
        {"no read permission",
         [](const fs::path& p) {
             std::ofstream(p) << R"({"HTTP_PROXY": "http://proxy:3128"})";
             fs::permissions(p, fs::perms::none);
         },
         "Permission denied"},
    };
    for (const auto& c : cases) {
        if (::geteuid() == 0 && std::string(c.failure) == "Permission denied") {
            continue;  // root reads any file
        }
        const fs::path path = get_prefs_path();
        c.make(path);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(get_prefs(true).empty()) << c.what;
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "Failed to parse prefs at " + path.string() + ": " + c.failure + "\n")
            << c.what;
        fs::permissions(path, fs::perms::owner_all);
        fs::remove(path);
    }
}

TEST_F(PreferencesTest, FailedSaveLeavesTheFileAndNothingElse) {
    ASSERT_TRUE(save_prefs({{"HTTP_PROXY", "http://kept:1"}}));
    const fs::path path = get_prefs_path();
    const fs::path part = path.string() + ".part";
    std::ofstream(part) << "left by an interrupted save";
    ASSERT_TRUE(save_prefs({{"HTTP_PROXY", "http://saved:2"}}));  // not in the way
    EXPECT_EQ(get_prefs()["HTTP_PROXY"], "http://saved:2");
    EXPECT_FALSE(fs::exists(part));

    // The file cannot be replaced: it became a folder holding a file.
    fs::remove(path);
    fs::create_directories(path / "inside");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(save_prefs({{"HTTP_PROXY", "http://lost:3"}}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.starts_with("Failed to save prefs to " + path.string() + ": ")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(get_prefs()["HTTP_PROXY"], "http://saved:2");  // the cache as it was
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

TEST_F(PreferencesTest, EnvironmentWinsUntilTheDialogSaves) {
    EXPECT_TRUE(read_proxies().empty());
    ASSERT_TRUE(save_prefs({{"HTTP_PROXY", "http://file:1"}, {"HTTPS_PROXY", ""}}));
    ::setenv("HTTP_PROXY", "http://env:2", 1);
    ::setenv("HTTPS_PROXY", "", 1);  // empty variables are ignored
    EXPECT_EQ(get_proxies(true, true), (ProxyMap{{"http", "http://env:2"}}));
    EXPECT_EQ(get_proxies(false, true), (ProxyMap{{"http", "http://file:1"}}));
    ::unsetenv("HTTP_PROXY");
    EXPECT_EQ(get_proxies(), (ProxyMap{{"http", "http://file:1"}}));  // cached
}

TEST(SplitProxy, HostPartAndPort) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://user:secret@proxy.lan:3128", "user:secret@proxy.lan", "3128"},
        {"http://proxy.lan:8080", "proxy.lan", "8080"},
        {"http://proxy.lan", "proxy.lan", ""},
        {"proxy.lan:8080", "proxy.lan", "8080"},
        {"http://proxy.lan:port", "proxy.lan", "port"},  // the URL parser refuses it
        {"", "", ""},
    };
    for (const auto& [address, host, port] : cases) {
        EXPECT_EQ(split_proxy(address), std::make_pair(host, port)) << address;
    }
}

TEST(RedactUrl, HidesCredentialsOnly) {
    EXPECT_EQ(redact_url("http://u:p@proxy:3128"), "http://****@proxy:3128");
    EXPECT_EQ(redact_url("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
    EXPECT_EQ(redact_url("u:p@proxy"), "****@proxy");
}

}  // namespace
}  // namespace hotspot
