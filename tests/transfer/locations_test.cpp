#include "transfer/locations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "content/content.hpp"
#include "support/http_server.hpp"
#include "support/recording_logger.hpp"
#include "support/scratch_folder.hpp"
#include "transfer/download.hpp"
#include "transfer/download_failure.hpp"
#include "util/files.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;

TEST(Locations, ReferencesResolveAgainstTheirList) {
    struct Case {
        std::string base, reference, expected;
    };
    const std::vector<Case> cases = {
        {"http://m.lan:8080/mirror/contents.json", "files/a.zim",
         "http://m.lan:8080/mirror/files/a.zim"},
        {"http://m.lan/contents.json?x=1#top", "files/a b+c.zim",
         "http://m.lan/files/a%20b%2Bc.zim"},
        {"http://m.lan", "a.zim", "http://m.lan/a.zim"},
        {"https://m.lan/x/list.yml", "/root.zim", "https://m.lan/root.zim"},
        {"http://m.lan/list.json", "https://other.org/a.zip", "https://other.org/a.zip"},
        {"http://m.lan/list.json", "file:///srv/a.zip", "file:///srv/a.zip"},
        {"/media/usb/mirror/contents.json", "files/a b.zim",
         "file:///media/usb/mirror/files/a b.zim"},
        {"file:///media/usb/m/catalog.yml", "../x/a.zim", "file:///media/usb/x/a.zim"},
        {"/media/usb/m/catalog.yml", "/srv/a.zim", "file:///srv/a.zim"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_location(c.base, c.reference), c.expected)
            << c.base << " + " << c.reference;
    }
    EXPECT_EQ(local_file_of("file:///srv/a b.zim"), fs::path("/srv/a b.zim"));
    EXPECT_EQ(local_file_of("mirror/contents.json"), fs::path("mirror/contents.json"));
    EXPECT_EQ(local_file_of("http://m.lan/a.zim"), std::nullopt);
    EXPECT_EQ(local_file_of("ftp://m.lan/a.zim"), std::nullopt);
}

// A mirror's content list, served or read from its folder, names files that
// then download from where the list came from.
TEST(Locations, AMirrorsListLeadsToItsFilesServedOrOnDisk) {
    ScratchFolder mirror;
    fs::create_directories(mirror.path() / "files");
    const fs::path served = mirror.write("files/mathews.apk", "mathews apk bytes");
    mirror.write("contents.json", nlohmann::json{{"mathews_apk",
                                                  {{"url", "files/mathews.apk"},
                                                   {"name", "mathews.apk"},
                                                   {"checksum", get_checksum(served)},
                                                   {"archive_size", 17},
                                                   {"expanded_size", 17}}}}
                                      .dump());
    HttpServer server(mirror.path());
    for (const std::string& list :
         {server.url("/contents.json"), (mirror.path() / "contents.json").string()}) {
        const ContentTable table = load_contents_from(list);
        ASSERT_EQ(table.size(), 1U);
        const ContentRecord& record = table.front().second;
        ScratchFolder build;
        RecordingLogger logger;
        const RequestedFile got = download_content(record, &logger, build.path());
        ASSERT_TRUE(got.downloaded()) << list << ": " << got.error_message();
        EXPECT_TRUE(got.verified()) << list;
        EXPECT_EQ(get_checksum(got.fpath), record.checksum);
    }
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"GET /contents.json", "GET /files/mathews.apk"}));

    // A file missing from a carried mirror is a failed download, not a crash.
    fs::remove(served);
    ScratchFolder build;
    RecordingLogger logger;
    const RequestedFile missing = download_content(
        load_contents_from((mirror.path() / "contents.json").string()).front().second, &logger,
        build.path());
    EXPECT_EQ(missing.status, RequestedFile::FAILED);
    EXPECT_NE(missing.error_message().find("files/mathews.apk"), std::string::npos)
        << missing.error_message();
    // A content list that cannot be had says why, and points at a mirror.
    const std::vector<std::pair<std::string, std::string>> lists = {
        {server.url("/gone.json"), "Unable to download the content file " +
                                       server.url("/gone.json") + ": the server " +
                                       host_of(server.url("/")) +
                                       " answered HTTP status 404 (Not Found). The file is not "
                                       "there"},
        {"http://127.0.0.1:9/contents.json",
         "Unable to download the content file http://127.0.0.1:9/contents.json: 127.0.0.1:9 "
         "refused the connection or cannot be reached"},
        {"http://nosuch.invalid/contents.json", "the name nosuch.invalid does not resolve"},
        {(mirror.path() / "absent.json").string(),
         "Unable to read the content file " + (mirror.path() / "absent.json").string() +
             ": no such file. Check the contents_url setting, or build from a content mirror"},
    };
    for (const auto& [list, says] : lists) {
        try {
            load_contents_from(list);
            ADD_FAILURE() << list;
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(says)) << list;
            EXPECT_THAT(e.what(), ::testing::HasSubstr("or build from a content mirror")) << list;
        }
    }
}

}  // namespace
}  // namespace hotspot::testing
