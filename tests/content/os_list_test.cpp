/*
 * Checks how the record of an operating-system image is found, from a published JSON list or from
 * the address of an image, against a loopback HTTP server. fetch_os_list walks the list and its
 * linked documents into OsEntry values, os_image_record turns one entry into a ContentRecord or
 * refuses it, and resolve_os_image goes from a given record to the one to use. The OsList fixture
 * copies its documents into a scratch folder that the server serves, so a test can change what is
 * published by writing there. The server's log of requests shows which documents were really
 * fetched.
 */
#include "content/os_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/http_server.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::ScratchFolder;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

const fs::path kFixtures = fs::path(HOTSPOT_TEST_FIXTURES) / "os_list";
constexpr const char* kAdvice =
    "Download the image yourself and run: quarn-hotspot image --from FILE.img.xz";
constexpr const char* kCurrent = "2025-12-04-raspios-trixie-armhf-lite.img.xz";

// A file that cannot be opened gives an empty string, not an error. Where the text is then parsed
// as JSON, the parser throws on it, so a missing fixture still shows up.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content list's record: a real address, nothing to verify it by.
ContentRecord shipped_record() {
    // The checksum stays unset on purpose: with one, resolve_os_image would return the record as
    // it is and the tests that choose from the list would never read it.
    ContentRecord record;
    record.url = "https://downloads.raspberrypi.com/raspios_lite_armhf_latest";
    record.name = "raspios_lite_armhf_latest";
    return record;
}

std::vector<std::string> names_of(const std::vector<OsEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    return names;
}

// The list in its published shape on a loopback server; the links of its
// categories name this server.
class OsList : public ::testing::Test {
  protected:
    // The server's address is known only at run time, so the fixtures carry the mark @BASE@ where
    // it belongs. The 6 is the length of that mark. The search starts from the beginning after
    // each replacement and ends when no mark is left, which requires that the address itself does
    // not contain it.
    void SetUp() override {
        for (const char* name : {"os_list.json", "os_list_other.json"}) {
            std::string text = read_file(kFixtures / name);
            for (auto at = text.find("@BASE@"); at != std::string::npos; at = text.find("@BASE@")) {
                text.replace(at, 6, server_.url(""));
            }
            root_.write(name, text);
        }
    }

    std::string list_url() const { return server_.url("/os_list.json"); }

    // The fixture's own entry (as JSON) published under `file`.
    static nlohmann::json fixture_entry(const std::string& file) {
        // Stays null when no entry matches. The slash put before the file name makes the whole
        // last part of the address match, not just its ending. Links to other documents are not
        // followed here; both fixture files are walked instead. They are read from the fixture
        // folder, so a @BASE@ in them is still in place.
        nlohmann::json found;
        const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& items) {
            for (const auto& item : items) {
                if (item.contains("subitems")) {
                    walk(item["subitems"]);
                } else if (item.value("url", "").ends_with("/" + file)) {
                    found = item;
                }
            }
        };
        for (const char* name : {"os_list.json", "os_list_other.json"}) {
            walk(nlohmann::json::parse(read_file(kFixtures / name))["os_list"]);
        }
        return found;
    }

    // The folder must be declared before the server: members are initialised in this order, and
    // the server takes the folder's path. Destruction runs the other way, so the server goes
    // first.
    ScratchFolder root_;
    HttpServer server_{root_.path()};
};

TEST_F(OsList, WalksNestedCategoriesAndLinkedDocumentsOnceEach) {
    const OsListWalk walk = fetch_os_list(list_url());
    EXPECT_TRUE(walk.failures.empty());
    EXPECT_THAT(names_of(walk.entries),
                ElementsAre("Raspberry Pi OS (64-bit)", "Raspberry Pi OS Lite (64-bit)",
                            "Raspberry Pi OS Lite (32-bit)", "Raspberry Pi OS (Legacy) Lite",
                            "Erase", "Use custom", "Raspberry Pi OS Lite (32-bit)"));
    // The linked document links back to the first: each is fetched once.
    EXPECT_THAT(server_.requests(), ElementsAre("GET /os_list.json", "GET /os_list_other.json"));

    const OsEntry& legacy = walk.entries[3];
    EXPECT_EQ(legacy.architecture, "armhf");
    EXPECT_EQ(legacy.init_format, "systemd");
    EXPECT_EQ(legacy.release_date, "2026-01-10");
    EXPECT_EQ(legacy.image_download_size, 452984832);
    // This size is above 2147483647, so a signed 32-bit number could not hold it.
    EXPECT_EQ(legacy.extract_size, 2625634304);
    EXPECT_EQ(legacy.devices.size(), 7U);
    EXPECT_TRUE(walk.entries[5].url.empty());
    EXPECT_FALSE(walk.entries[5].image_download_size);

    // A link past the depth allowed is reported, not dropped unsaid.
    const OsListWalk shallow = fetch_os_list(list_url(), 0);
    // The full walk gave seven entries, so the linked document adds one. At depth 0 the entries of
    // the first document are still returned beside the failure.
    EXPECT_EQ(shallow.entries.size(), 6U);
    ASSERT_EQ(shallow.failures.size(), 1U);
    EXPECT_EQ(shallow.failures[0].address, server_.url("/os_list_other.json"));
    EXPECT_THAT(shallow.failures[0].reason, HasSubstr("more than 0 links deep"));
}

TEST_F(OsList, ChoosesTheNewestCurrentLiteImage) {
    // Over an older 32-bit Lite, and over a newer legacy and a newer 64-bit
    // Lite; the one chosen sits in the linked document.
    const ContentRecord record = resolve_os_image(shipped_record(), list_url(), std::nullopt);
    const nlohmann::json entry = fixture_entry(kCurrent);
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(record.url, entry["url"]);
    EXPECT_EQ(record.name, kCurrent);
    EXPECT_EQ(record.checksum, entry["image_download_sha256"]);
    EXPECT_EQ(record.extract_sha256, entry["extract_sha256"]);
    EXPECT_EQ(record.archive_size, entry["image_download_size"]);
    EXPECT_EQ(record.expanded_size, entry["extract_size"].get<double>());
    EXPECT_FALSE(record.kernel_version);
}

TEST_F(OsList, ChoosesTheNamedImage) {
    // The wanted text may be the displayed name or the file name. The last case needs the file
    // name: two entries in the list are called Raspberry Pi OS Lite (32-bit), and without a choice
    // the newer one is taken.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Raspberry Pi OS (Legacy) Lite", "2026-01-10-raspios-bookworm-armhf-lite.img.xz"},
        {"Raspberry Pi OS Lite (64-bit)", "2026-01-10-raspios-trixie-arm64-lite.img.xz"},
        {"2025-10-01-raspios-trixie-armhf-lite.img.xz",
         "2025-10-01-raspios-trixie-armhf-lite.img.xz"},
    };
    for (const auto& [wanted, file] : cases) {
        const ContentRecord record = resolve_os_image(shipped_record(), list_url(), wanted);
        EXPECT_EQ(record.name, file) << wanted;
        EXPECT_EQ(record.checksum, fixture_entry(file)["image_download_sha256"]) << wanted;
    }
    // Names match exactly, case included.
    EXPECT_THAT(
        [&] { resolve_os_image(shipped_record(), list_url(), "raspberry pi os lite (64-bit)"); },
        ThrowsMessage<OsImageError>(AllOf(HasSubstr("(" + list_url() +
                                                    ") has no image named "
                                                    "\"raspberry pi os lite (64-bit)\""),
                                          EndsWith(kAdvice))));
}

TEST(OsImageRecord, RefusesEntriesUnfitForTheCache) {
    OsEntry good;
    good.name = "Raspberry Pi OS Lite (32-bit)";
    good.url =
        std::string("https://downloads.raspberrypi.com/raspios_lite_armhf/images/x/") + kCurrent;
    good.image_download_sha256 = std::string(63, 'a') + "0";
    good.extract_sha256 = std::string(64, 'b');
    good.image_download_size = 481296384;
    good.extract_size = 2768240640;
    // The unchanged entry has to pass first. Each case below then starts from a copy of it with
    // one field altered, so a refusal can be put down to that field alone.
    const ContentRecord record = os_image_record(good);
    EXPECT_EQ(record.name, kCurrent);
    EXPECT_EQ(record.archive_size, 481296384);

    using Change = std::function<void(OsEntry&)>;
    const std::vector<std::pair<Change, std::string>> cases = {
        {[](OsEntry& e) { e.image_download_sha256 = std::string(64, 'A'); },
         "image_download_sha256 is not 64 lower-case hex digits"},
        {[](OsEntry& e) { e.image_download_sha256 = std::string(63, 'a'); },
         "image_download_sha256 is not 64 lower-case hex digits"},
        {[](OsEntry& e) { e.extract_sha256 = "g" + std::string(63, 'a'); },
         "extract_sha256 is not 64 lower-case hex digits"},
        {[](OsEntry& e) {
             // Split at its slashes, this address ends in ..%2F..%2Fetc.img.xz, which looks like a
             // single name. Decoding the %2F turns it into ../../etc.img.xz, so the test for a
             // plain file name has to come after decoding, or a file could be written outside its
             // folder.
             e.url = "https://downloads.raspberrypi.com/images/..%2F..%2Fetc.img.xz";
         },
         "file name \"../../etc.img.xz\" is not a plain file name"},
        {[](OsEntry& e) { e.url = "https://downloads.raspberrypi.com/images/a..img.xz"; },
         "is not a plain file name"},
        {[](OsEntry& e) { e.url = "https://downloads.raspberrypi.com/images/"; },
         "its address names no file"},
        {[](OsEntry& e) { e.url = "ftp://downloads.raspberrypi.com/x.img.xz"; },
         "is not an http(s) address"},
        {[](OsEntry& e) { e.image_download_size = 0; }, "image_download_size is missing"},
        {[](OsEntry& e) { e.extract_size.reset(); }, "extract_size is missing"},
    };
    for (const auto& [change, reason] : cases) {
        OsEntry entry = good;
        change(entry);
        EXPECT_THAT([&] { os_image_record(entry); },
                    ThrowsMessage<OsImageError>(AllOf(
                        StartsWith("Refusing \"Raspberry Pi OS Lite (32-bit)\" of Raspberry Pi's "
                                   "list of images: "),
                        HasSubstr(reason))))
            << reason;
    }
}

// The first document still offers an older 32-bit Lite image, so falling back to it would be
// possible. The error is wanted instead, so that nobody gets an older image without being told.
TEST_F(OsList, AnUnfitNewestImageIsRefusedNotPassedOver) {
    auto doc = nlohmann::json::parse(read_file(kFixtures / "os_list_other.json"));
    doc["os_list"][0]["image_download_sha256"] = "placeholder";
    doc["os_list"].erase(1);
    // Replaces the copy that SetUp wrote, which the server then hands out under the same address.
    root_.write("os_list_other.json", doc.dump());
    EXPECT_THAT([&] { resolve_os_image(shipped_record(), list_url(), std::nullopt); },
                ThrowsMessage<OsImageError>(
                    AllOf(HasSubstr("image_download_sha256 is not 64 lower-case hex digits"),
                          EndsWith(kAdvice))));
}

TEST_F(OsList, AnUnreadableListSaysWhatToDo) {
    const std::string closed = "http://127.0.0.1:9/os_list.json";
    EXPECT_THAT([&] { resolve_os_image(shipped_record(), closed, std::nullopt); },
                ThrowsMessage<OsImageError>(AllOf(
                    StartsWith("Could not read Raspberry Pi's list of images (" + closed + "): "),
                    HasSubstr("onnect"), EndsWith(". " + std::string(kAdvice)))));

    root_.write("page.json", "<html>maintenance</html>");
    EXPECT_THAT(
        [&] { resolve_os_image(shipped_record(), server_.url("/page.json"), {}); },
        ThrowsMessage<OsImageError>(AllOf(HasSubstr("is not valid JSON"), EndsWith(kAdvice))));

    // The only document that could hold the image cannot be read: the
    // message names it, not the list that was read.
    const nlohmann::json only_link = {{"os_list",
                                       {{{"name", "Raspberry Pi OS (other)"},
                                         {"description", "Other Raspberry Pi OS based images"},
                                         {"icon", ""},
                                         {"subitems_url", server_.url("/gone.json")}}}}};
    // The server does not have gone.json, so reading the first document succeeds and following its
    // only link ends in a 404.
    root_.write("only_link.json", only_link.dump());
    EXPECT_THAT([&] { resolve_os_image(shipped_record(), server_.url("/only_link.json"), {}); },
                ThrowsMessage<OsImageError>(StartsWith(
                    "Could not read Raspberry Pi's list of images (" + server_.url("/gone.json") +
                    "): the server answered with status "
                    "404. " +
                    kAdvice)));
}

TEST_F(OsList, AnImageAddressTakesTheChecksumFileBesideIt) {
    fs::create_directories(root_.path() / "images");
    const std::string image =
        root_.write(std::string("images/") + kCurrent, std::string(1000, 'x'));
    const std::string sum = get_checksum(image);
    const std::string url = server_.url(std::string("/images/") + kCurrent);

    root_.write(std::string("images/") + kCurrent + ".sha256", sum + "  " + kCurrent + "\n");
    ContentRecord concrete = shipped_record();
    concrete.url = url;
    concrete.name = kCurrent;
    // Three ways to the same result: the address given directly, a record that already names the
    // image file, and the address given as the wanted image. The second has no checksum either,
    // yet the list is not read for it.
    for (const ContentRecord& record :
         {image_address_record(url), resolve_os_image(concrete, list_url(), std::nullopt),
          resolve_os_image(shipped_record(), list_url(), url)}) {
        EXPECT_EQ(record.url, url);
        EXPECT_EQ(record.name, kCurrent);
        EXPECT_EQ(record.checksum, sum);
        // The checksum file holds only the sum and the name, so the size of 1000 bytes has to come
        // from the server's answer about the image.
        EXPECT_EQ(record.archive_size, 1000);
        EXPECT_FALSE(record.extract_sha256);
    }
    EXPECT_THAT(server_.requests(), ::testing::Not(::testing::Contains("GET /os_list.json")));

    // The sum is still right and only the name beside it differs. That is enough for a refusal,
    // since the file then speaks about another image.
    root_.write(std::string("images/") + kCurrent + ".sha256",
                sum + "  2025-10-01-raspios-trixie-armhf-lite.img.xz\n");
    EXPECT_THAT([&] { image_address_record(url); },
                ThrowsMessage<OsImageError>(AllOf(
                    HasSubstr("is for \"2025-10-01-raspios-trixie-armhf-lite.img.xz\", not \"" +
                              std::string(kCurrent) + "\""),
                    EndsWith(std::string("quarn-hotspot image --from ") + kCurrent))));

    fs::remove(root_.path() / "images" / (std::string(kCurrent) + ".sha256"));
    EXPECT_THAT([&] { image_address_record(url); },
                ThrowsMessage<OsImageError>(HasSubstr("Could not read the checksum file")));
}

TEST_F(OsList, ARecordWithItsChecksumIsUsedAsItIs) {
    // A mirror's list names the image it holds: no lookup at all.
    ContentRecord mirrored = shipped_record();
    mirrored.url = "http://mirror.lan/files/" + std::string(kCurrent);
    mirrored.name = kCurrent;
    mirrored.checksum = std::string(64, 'c');
    mirrored.archive_size = 481296384;
    // The record comes back unchanged both without a wanted image and when the wanted name is its
    // own file name.
    EXPECT_EQ(resolve_os_image(mirrored, list_url(), std::nullopt), mirrored);
    EXPECT_EQ(resolve_os_image(mirrored, list_url(), kCurrent), mirrored);
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace hotspot
