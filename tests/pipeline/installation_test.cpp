// Whole builds in-process: the loopback content server, the stand-in
// emulator and guest, root-mode loop devices with exFAT (or a recording data
// partition where only the build's own steps matter), and the flasher.

#include "pipeline/installation.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "host/mount.hpp"
#include "host/writer/etcher.hpp"
#include "support/allocation.hpp"
#include "support/archive_maker.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/recording_data_partition.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "transfer/download.hpp"
#include "util/files.hpp"
#include "util/platform.hpp"
#include "util/progress.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingDataPartition;
using testing::ScopedEnv;
using testing::ScratchFolder;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kRootSize = 16 * kMiB;
// Image sizes are read from qemu-img in GiB, and the emulator takes powers
// of two only.
constexpr std::uint64_t kMasterSize = 1024 * kMiB;
// Twice the master's size, so a build has to enlarge the image and move the data partition's
// bounds.
constexpr std::uint64_t kBuildSize = 2048 * kMiB;
// Distinctive texts, because password_lines() finds leaks by searching the log for them.
const std::string kWifiPassword = "wifi-Secret-4711";
const std::string kAdminPassword = "admin-Secret-0815";

// PATH with the stand-ins the card writer's elevation finds first.
std::string etcher_standins_path() {
    const char* path = std::getenv("PATH");
    return fs::path(HOTSPOT_TEST_STANDINS).string() + "/etcher:" + (path != nullptr ? path : "");
}

// The real stage bookkeeping (stage numbers, summary) with every line kept.
class BuildLog : public ProgressHelper {
  public:
    struct Entry {
        std::string kind;
        std::string text;
    };

    // The line is recorded first and add() has released the lock by the time on_step runs, so the
    // callback may read this log. An exception thrown by it leaves through the build's own step()
    // call, which is how a test stops a build at a chosen point.
    void step(std::string_view t, std::string_view = "\n") override {
        add("step", t);
        if (on_step) {
            on_step(t);
        }
    }
    void std(std::string_view t, std::string_view = "\n") override { add("std", t); }
    void err(std::string_view t, std::string_view = "\n") override { add("err", t); }
    void succ(std::string_view t, std::string_view = "\n") override { add("succ", t); }
    void raw_std(std::string_view t) override { add("raw_std", t); }
    void flash(std::string_view t) override { add("flash", t); }
    // No terminal: the bar and redraw calls below do nothing and leave no entry.
    bool on_tty() const override { return false; }
    void ascii_progressbar(double, double) override {}
    void update() override {}
    // The base class goes first, so stage_id() already names the new stage when the entry is
    // added.
    void stage(const std::string& id) override {
        ProgressHelper::stage(id);
        add("stage", id);
    }
    // Recorded as stage and fraction: 11 of 29 bytes in the download stage becomes "download
    // 0.38". An unknown numerator counts as -1, which gives -1.00 with the default denominator.
    void progress(std::optional<double> numerator, double denominator = 1) override {
        ProgressHelper::progress(numerator, denominator);
        add("progress", fmt::format("{} {:.2f}", stage_id(), numerator.value_or(-1) / denominator));
    }
    void failed(std::string_view e) override {
        ProgressHelper::failed(e);
        add("failed", e);
    }
    // The entry has an empty text, so one completed build reads as a list holding a single "".
    void complete() override {
        ProgressHelper::complete();
        add("complete", "");
    }

    // Runs on the build's thread at each step: a test's way to change the
    // host tools from one stage on.
    std::function<void(std::string_view)> on_step;

    // The texts of one kind in the order they were logged, copied under the lock.
    std::vector<std::string> texts(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            if (e.kind == kind) {
                out.push_back(e.text);
            }
        }
        return out;
    }
    // Returns a copy, so a caller can walk it without holding the lock.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The summary's stage lines ("[1/5] Master image: ...").
    std::vector<std::string> summary_stages() const {
        std::vector<std::string> out;
        for (const auto& line : texts("std")) {
            // The " to " test leaves out other lines that merely open with a bracket.
            if (line.starts_with("[") && line.find("] ") != std::string::npos &&
                line.find(" to ") != std::string::npos) {
                // Keeps the counter alone: in "[1/5] Master image" the "] " is found at 4, and the
                // first 5 characters are "[1/5]".
                out.push_back(line.substr(0, line.find("] ") + 1));
            }
        }
        return out;
    }

  private:
    // The lock covers just the append. The view is copied into a string, as its characters need
    // not outlive the call.
    void add(const char* kind, std::string_view text) {
        std::lock_guard lock(mutex_);
        entries_.push_back({kind, std::string(text)});
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty text rather
// than an error, and files without a known size, such as /proc/mounts, are read to their end.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The content server's files, made once: a good master image, one whose data
// partition holds no file system, the Math Mathews APK and a ZIM package.
class InstallationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without root the shared pointers stay null. SetUp() skips each test before its body
        // could use them, and deleting null at the end does nothing.
        if (!testing::running_as_root()) {
            return;
        }
        set_platform(Platform::on_linux);
        served_ = new ScratchFolder();
        const fs::path root = served_->path();
        testing::make_master_image(root / "master.img", kMasterSize, kRootSize);
        testing::zip_image(root / "master.img", "master.img", root / "master.img.zip");
        // The mount test fails before anything reads its size: it may be small.
        testing::make_sparse_file(root / "blank.img", 64 * kMiB);
        testing::zip_image(root / "blank.img", "blank.img", root / "blank.img.zip");
        // The lengths matter: 11 bytes here and 18 in the package below are the shares behind the
        // expected progress values.
        served_->write("mathews.apk", "mathews apk");
        served_->write("wiki.zim", "ZIM wikipedia test");
        // Downloads with its checksum, then fails to extract onto the partition.
        served_->write("nomad.zip", "this is no ZIP archive");
        server_ = new HttpServer(root);
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves.
        delete server_;
        delete served_;
        server_ = nullptr;
        served_ = nullptr;
        // The content list and the catalog cache are process-wide and would otherwise still point
        // at deleted files and a stopped server.
        use_content_file(settings().content_file);
        set_catalog_cache(std::nullopt);
    }

    void SetUp() override {
        if (!testing::running_as_root()) {
            GTEST_SKIP() << "loop devices and mounts need root";
        }
        fs::create_directories(build_);
        fs::create_directories(scratch_.path() / "boot");
        // The files named here are what the build's boot_folder is given. Their contents are
        // filler.
        scratch_.write("boot/zImage", "kernel");
        scratch_.write("boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        scratch_.write("logo.png", "logo");
        scratch_.write("favicon.png", "favicon");
        scratch_.write("style.css", "body {}");
        // What the master image's creation left in the guest.
        fs::create_directories(scratch_.path() / "guest/var/lib/ansible");
        fs::create_directories(scratch_.path() / "guest/var/www/home");
        const nlohmann::json guest = {{"root", (scratch_.path() / "guest").string()}};
        scratch_.write("guest.json", guest.dump());
        // The default master. A test that needs another calls use_master() again before its build.
        use_master("master.img.zip");

        const fs::path zim = served_->path() / "wiki.zim";
        // Put straight into the cache, so no catalog is fetched. Checksum and size come from the
        // served file, so the download passes its checks. The package is served as wiki.zim but
        // stored as wikipedia_test.zim.
        set_catalog_cache(Catalogs{YAML::Load(
            fmt::format("all:\n"
                        "  wikipedia_test:\n"
                        "    name: Wikipedia\n"
                        "    description: Test encyclopedia\n"
                        "    version: '2024-05'\n"
                        "    language: eng\n"
                        "    id: wikipedia_test.quarn_2024-05\n"
                        "    langid: wikipedia_test\n"
                        "    url: {}\n"
                        "    sha256sum: {}\n"
                        "    size: {}\n"
                        "    type: zim\n",
                        server_->url("/wiki.zim"), get_checksum(zim), fs::file_size(zim)))});
    }
    void TearDown() override { set_host_tools(default_host_tools()); }

    // The registry's master image is the served file `name` (or a missing one).
    void use_master(const std::string& name,
                    const std::optional<std::string>& extract_sha256 = std::nullopt) {
        const fs::path served = served_->path() / name;
        // The other records (the base image's kernel version among them) as
        // the registry fixture has them.
        auto contents = nlohmann::ordered_json::parse(
            read_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content/contents.json"));
        // A name that is not served gets a made-up checksum and size, so the record is complete
        // and the failure comes from the download. The expanded size is the big master's even for
        // the smaller images of the master stage test.
        contents["hotspot_master_image"] = {
            {"url", server_->url("/" + name)},
            {"name", name},
            {"checksum", fs::exists(served) ? get_checksum(served) : std::string(64, '0')},
            {"archive_size", fs::exists(served) ? fs::file_size(served) : 1000},
            {"expanded_size", kMasterSize},
            {"root_partition_size", kRootSize}};
        // Left out altogether when no digest is given, rather than set to null.
        if (extract_sha256) {
            contents["hotspot_master_image"]["extract_sha256"] = *extract_sha256;
        }
        // 11 is the length of the served text, so it must change with it.
        contents["mathews_apk"] = {{"url", server_->url("/mathews.apk")},
                                   {"name", "mathews.apk"},
                                   {"checksum", get_checksum(served_->path() / "mathews.apk")},
                                   {"archive_size", 11},
                                   {"expanded_size", 11}};
        const fs::path nomad = served_->path() / "nomad.zip";
        contents["nomad_zip"] = {{"url", server_->url("/nomad.zip")},
                                 {"name", "nomad.zip"},
                                 {"checksum", get_checksum(nomad)},
                                 {"archive_size", fs::file_size(nomad)},
                                 {"expanded_size", fs::file_size(nomad)}};
        // The list is named after the master, so each master used in a test gets its own file.
        use_content_file(scratch_.write(name + ".contents.json", contents.dump()));
    }

    // The settings for a complete build without a card. Tests change single fields of the returned
    // copy, mostly to provoke one failure.
    InstallationArgs args(const std::string& filename) {
        InstallationArgs a;
        a.name = "Test Hotspot";
        a.timezone = "Europe/Paris";
        a.language = "fr";
        a.wifi_pwd = kWifiPassword;
        a.admin_account = AdminAccount{"admin", kAdminPassword};
        a.content.mathews = true;
        a.content.packages = {"wikipedia_test"};
        a.size = kBuildSize;
        // Points at the fixture's log. A test that runs several builds hands in a log of its own
        // to tell their lines apart.
        a.logger = &log_;
        a.cancel_event = &cancel_;
        a.mount_way = LinuxMountWay::root;
        a.logo = scratch_ / "logo.png";
        a.favicon = scratch_ / "favicon.png";
        a.css = scratch_ / "style.css";
        // Keeps what the build reports at its end: null for success, else the failure. The lambda
        // holds the fixture's address, so it may not outlive the test.
        a.done_callback = [this](const std::exception_ptr& result) {
            callbacks_.push_back(result);
        };
        a.build_dir = build_.string();
        a.filename = filename;
        a.qemu_ram = "256m";
        // Fixed waits are dropped to zero. The guest's timeout is a limit, not a wait, so it stays
        // long enough for a slow host, and the SSH retry keeps a short gap between attempts.
        a.pauses = {.after_second_boot = 0ms,
                    .around_unmount = 0ms,
                    .before_unmount = 0ms,
                    .after_creation = 0ms,
                    .after_write = 0ms,
                    .rename_backoff = 0ms,
                    .guest_timeout = 20s,
                    .guest_settle = 0ms,
                    .guest_ssh_backoff = 100ms};
        a.boot_folder = scratch_.path() / "boot";
        a.emulator_program = fs::path(HOTSPOT_STANDIN_QEMU);
        return a;
    }

    std::vector<std::string> images() const { return testing::image_files(build_); }

    // The server is shared by the whole suite and its requests add up, so tests compare this list
    // before and after a build instead of expecting it to be empty.
    std::vector<std::string> gets() const {
        std::vector<std::string> out;
        for (const auto& request : server_->requests()) {
            if (request.starts_with("GET ")) {
                out.push_back(request);
            }
        }
        return out;
    }

    // Needs a non-null pointer, since rethrowing a null one is undefined. Callers therefore check
    // the result first.
    static std::string message(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // Checks the failure path: one failed line with `text`, the trace, the
    // summary last, the callback given the same failure.
    void expect_failure(const std::exception_ptr& result, const std::string& text) {
        // Stops this helper before message() sees a null pointer. It does not stop the calling
        // test, which goes on with its own checks.
        ASSERT_TRUE(result);
        EXPECT_EQ(message(result), text);
        EXPECT_THAT(log_.texts("failed"), ElementsAre(text));
        EXPECT_THAT(log_.texts("std"), Contains(HasSubstr("\n--- Exception Trace ---\n")));
        EXPECT_THAT(log_.texts("std").back(), HasSubstr("TOTAL: "));
        ASSERT_EQ(callbacks_.size(), 1U);
        // Equal exception pointers refer to the same exception object, so this asks for more than
        // an equal text.
        EXPECT_EQ(callbacks_[0], result);
    }

    static ScratchFolder* served_;
    static HttpServer* server_;

    ScratchFolder scratch_;
    // Built from scratch_, as is guest_ below, so scratch_ has to be declared before both.
    // Destruction runs the other way: the variable is restored before the folder goes.
    fs::path build_ = scratch_.path() / "build";
    BuildLog log_;
    CancelEvent cancel_;
    std::vector<std::exception_ptr> callbacks_;
    // Set when the fixture is constructed, before SetUp() writes the file it names. The path is
    // enough at that point.
    ScopedEnv guest_{"QUARN_STANDIN_GUEST", scratch_ / "guest.json"};
};

ScratchFolder* InstallationTest::served_ = nullptr;
HttpServer* InstallationTest::server_ = nullptr;

// Lines holding either password, whatever their kind.
std::vector<std::string> password_lines(const BuildLog& log) {
    std::vector<std::string> found;
    for (const auto& entry : log.entries()) {
        if (entry.text.find(kWifiPassword) != std::string::npos ||
            entry.text.find(kAdminPassword) != std::string::npos) {
            // The kind is kept in front, so a failure shows which log call let the password
            // through.
            found.push_back(entry.kind + ": " + entry.text);
        }
    }
    return found;
}

TEST_F(InstallationTest, BuildPlacesTheContentThenABuildFromTheCacheWritesACard) {
    const auto result = run_installation(args("B"));
    // The message is evaluated only if the assertion fails, so message() is not called with the
    // null pointer of a good build.
    ASSERT_FALSE(result) << message(result);
    ASSERT_EQ(callbacks_.size(), 1U);
    EXPECT_FALSE(callbacks_[0]);
    // The finished image alone: the working name B.BUILDING.img is gone after the rename.
    EXPECT_THAT(images(), ElementsAre("B.img"));
    // Six stages are entered, but the summary below numbers five.
    EXPECT_THAT(log_.texts("stage"),
                ElementsAre("init", "master", "download", "setup", "copy", "move"));
    EXPECT_THAT(log_.texts("complete"), ElementsAre(""));
    EXPECT_THAT(log_.summary_stages(), ElementsAre("[1/5]", "[2/5]", "[3/5]", "[4/5]", "[5/5]"));
    // Master by fixed values; download and copy by bytes (11 then 18 of them);
    // setup and move follow the playbook's tasks.
    std::vector<std::string> by_pipeline;
    // Setup and move are left out here because their values depend on the playbook's task list.
    for (const auto& progress : log_.texts("progress")) {
        if (!progress.starts_with("setup") && !progress.starts_with("move")) {
            by_pipeline.push_back(progress);
        }
    }
    // 11 of 29 bytes is 0.38 and all 29 is 1.00, both for the download and for the copy.
    EXPECT_THAT(by_pipeline, ElementsAre("master 0.50", "master 0.90", "download 0.38",
                                         "download 1.00", "copy 0.38", "copy 1.00"));
    EXPECT_THAT(log_.texts("std"),
                Contains("Renamed image file to " + (build_ / "B.img").string()));
    EXPECT_THAT(log_.texts("step"), Contains("Retrieving mathews.apk (11 bytes)"));
    EXPECT_THAT(password_lines(log_), IsEmpty());
    // The variables are shown in the log, with the secrets masked. Together with the check above
    // this proves masking rather than silence.
    EXPECT_THAT(log_.texts("raw_std"), Contains(HasSubstr("\"****\"")));
    // No shrinking was asked for, so the image keeps the size it was built at.
    EXPECT_EQ(fs::file_size(build_ / "B.img"), kBuildSize);
    {
        // The inner block confines the mounted partition to these checks, before the next build
        // starts. The files are read through its mount folder.
        testing::DataPartition data(build_ / "B.img", kRootSize, scratch_.path() / "mnt");
        EXPECT_THAT(data.tree(),
                    ElementsAre("hotspot-receipt.html", "hotspot-receipt.json", "mathews",
                                "mathews/mathews.apk", "packages", "packages/wikipedia_test.zim"));
        EXPECT_EQ(read_file(scratch_.path() / "mnt/mathews/mathews.apk"), "mathews apk");
        EXPECT_EQ(read_file(scratch_.path() / "mnt/packages/wikipedia_test.zim"),
                  "ZIM wikipedia test");
    }
    // The branding and the homepage went into the guest.
    const fs::path guest_tmp = scratch_.path() / "guest/tmp";
    EXPECT_EQ(read_file(guest_tmp / "logo.png"), "logo");
    EXPECT_EQ(read_file(guest_tmp / "favicon.png"), "favicon");
    EXPECT_EQ(read_file(guest_tmp / "style.css"), "body {}");
    EXPECT_THAT(read_file(guest_tmp / "home.html"), HasSubstr("Test Hotspot"));

    // Again from the cache, this time onto a card holding one FAT partition.
    testing::make_sparse_file(scratch_ / "card", kBuildSize);
    testing::LoopDevice card(scratch_ / "card");
    // Gives the card a partition table of its own, so the comparison at the end can only match
    // after a real write.
    testing::partition(card.path(), "label: dos\nstart=2048, type=c\n");
    ScopedEnv elevation("PATH", etcher_standins_path());
    set_etcher_program(fs::path(HOTSPOT_FLASHER));
    const auto gets_before = gets();
    auto second = args("B2");
    // A separate log, so lines from the first build cannot satisfy the checks on the second.
    BuildLog log2;
    second.logger = &log2;
    second.sd_card = card.path();
    // Built at 2 GiB and cut back to 1 GiB at the end, which the file size below confirms.
    second.shrink_to = kMasterSize;
    const auto written = run_installation(second);
    // Reset before the first ASSERT, which could leave the test with the replacement still in
    // place for later ones.
    set_etcher_program(std::nullopt);
    ASSERT_FALSE(written) << message(written);
    // No new GET: master, APK and package all came from the cache.
    EXPECT_EQ(gets(), gets_before);
    EXPECT_THAT(log2.texts("std"), Contains("Reusing already downloaded base image ZIP file"));
    const auto cache = get_cache(build_);
    EXPECT_THAT(log2.texts("std"),
                Contains("Reusing already downloaded " + (cache / "mathews.apk").string()));
    EXPECT_THAT(log2.texts("std"),
                Contains("Reusing already downloaded " + (cache / "wikipedia_test.zim").string()));
    EXPECT_THAT(log2.texts("std"), Contains("Done writing and verifying."));
    // Writing the card adds a sixth numbered stage.
    EXPECT_THAT(log2.summary_stages(),
                ElementsAre("[1/6]", "[2/6]", "[3/6]", "[4/6]", "[5/6]", "[6/6]"));
    EXPECT_THAT(images(), ElementsAre("B.img", "B2.img"));
    EXPECT_EQ(fs::file_size(build_ / "B2.img"), kMasterSize);  // shrunk
    // The first MiB includes the partition table in the first sector, where the card held a
    // different one before.
    EXPECT_EQ(testing::read_bytes(card.path(), 0, kMiB),
              testing::read_bytes(build_ / "B2.img", 0, kMiB));
    EXPECT_THAT(password_lines(log2), IsEmpty());
}

TEST_F(InstallationTest, AFinalNameThatCannotBeTakenIsTriedFourTimesThenFails) {
    // A folder that is not empty cannot be replaced by a file.
    fs::create_directories(build_ / "B.img/taken");
    const auto result = run_installation(args("B"));
    ASSERT_TRUE(result);
    const std::string error = message(result);
    EXPECT_THAT(error, HasSubstr("B.img"));
    // One other error line, then the same failure once per attempt.
    EXPECT_THAT(log_.texts("err"), ElementsAre(::testing::_, error, error, error, error));
    EXPECT_THAT(log_.texts("failed"), ElementsAre(error));
    EXPECT_THAT(log_.texts("succ"), Contains("Image creation successful."));
    // The image was complete, so it keeps its working name and is not marked as an error image.
    EXPECT_TRUE(fs::exists(build_ / "B.BUILDING.img"));
    EXPECT_FALSE(fs::exists(build_ / "B.ERROR.img"));
    ASSERT_EQ(callbacks_.size(), 1U);
    EXPECT_EQ(callbacks_[0], result);
}

TEST_F(InstallationTest, AFailedCardWriteKeepsTheFinishedImage) {
    ScopedEnv elevation("PATH", etcher_standins_path());
    set_etcher_program(fs::path(HOTSPOT_FLASHER));
    auto onto_nothing = args("B");
    // A path with no device behind it: the build itself succeeds and the write then fails.
    onto_nothing.sd_card = (scratch_.path() / "no-such-card").string();
    const auto result = run_installation(onto_nothing);
    // Undone before the checks, for the same reason as in the test above.
    set_etcher_program(std::nullopt);
    expect_failure(result, "Failed to write Image to SD-card");
    // The rename to the final name comes before the write, so a failed write does not turn the
    // image into B.ERROR.img.
    EXPECT_THAT(images(), ElementsAre("B.img"));
    EXPECT_THAT(log_.texts("succ"), Contains("Image created successfuly."));
    EXPECT_EQ(log_.texts("err").back(),
              "Writing or verification of Image to your SD-card failed.\nPlease use a third party "
              "tool to flash your image onto your SD-card. See File menu for links to Etcher.");
    EXPECT_EQ(log_.stage_id(), "write");
    EXPECT_THAT(log_.texts("complete"), IsEmpty());
}

TEST_F(InstallationTest, ASizeBelowTheMastersFailsAndLeavesTheErrorImage) {
    auto small = args("B");
    // 512 MiB against the master's 1 GiB.
    small.size = kMasterSize / 2;
    const auto result = run_installation(small);
    expect_failure(result, "cannot decrease image size");
    EXPECT_THAT(log_.texts("err"), Contains("cannot decrease image size"));
    // By the setup stage the master is already extracted, so an image exists and is renamed to
    // mark the failure.
    EXPECT_THAT(images(), ElementsAre("B.ERROR.img"));
    EXPECT_EQ(log_.stage_id(), "setup");
}

TEST_F(InstallationTest, AMissingBrandingFileFailsBeforeAnyImageOrDownload) {
    auto missing = args("B");
    missing.css = scratch_ / "gone.css";
    // Taken just before the build, because earlier tests' requests are in the list too.
    const auto gets_before = gets();
    const auto result = run_installation(missing);
    expect_failure(result,
                   fmt::format("Specified file is not available ({})", scratch_ / "gone.css"));
    EXPECT_THAT(images(), IsEmpty());
    EXPECT_EQ(gets(), gets_before);
    // The check on the given files ends the build in the first stage, before the master is looked
    // at.
    EXPECT_THAT(log_.texts("stage"), ElementsAre("init"));
}

// The master stage on every form of master image, stopped at the next
// stage: the image it extracted is the master's, sparse, or none is left.
TEST_F(InstallationTest, TheMasterStageTakesEveryImageFormAndRefusesABrokenOne) {
    // A small master in each form it may come in: raw, .img.xz (and one cut
    // short), ZIP.
    const fs::path small = served_->path() / "small.img";
    testing::make_master_image(small, 64 * kMiB, kRootSize);
    // -k keeps the raw image, which is a case of its own and the reference for the comparisons
    // below.
    testing::run_checked({"xz", "-k", "-T1", "-1", small.string()});
    testing::run_checked({"cp", "--sparse=always", small.string(), small.string() + ".copy"});
    // Made from the sparse copy, but the entry inside the ZIP is named small.img.
    testing::zip_image(small.string() + ".copy", "small.img", small.string() + ".zip");
    const std::string xz = read_file(small.string() + ".xz");
    // An xz file carries its index and footer at the end, so cutting 1000 bytes leaves a readable
    // start without a proper end.
    served_->write("cut.img.xz", xz.substr(0, xz.size() - 1000));
    const std::string sha = get_checksum(small);
    const std::string wrong(64, '0');
    const std::string stop = "stopped after the master stage";
    struct Case {
        std::string master;
        std::optional<std::string> extract_sha256;
        std::vector<std::string> failure;  // what the failure says
        bool extracted;
    };
    // The digest is that of the extracted image, so the same value fits all three forms of the
    // small master. The blank image extracts well and fails in the mount test, so its image stays.
    // A wrong digest or a cut file fails during extraction, so nothing may stay.
    const std::vector<Case> cases = {
        {"small.img.xz", sha, {stop}, true},
        {"small.img.zip", sha, {stop}, true},
        {"small.img", sha, {stop}, true},
        {"blank.img.zip", std::nullopt, {"thorough mount procedure failed"}, true},
        {"small.img.xz", wrong, {"small.img.xz has SHA-256 " + sha, wrong}, false},
        {"cut.img.xz", std::nullopt, {"cut.img.xz is truncated"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.master);
        // Removes the cache as well, so each case downloads and extracts from scratch.
        fs::remove_all(build_);
        fs::create_directories(build_);
        use_master(c.master, c.extract_sha256);
        BuildLog log;
        // Ends a good run at the first step after the master stage, which spares the test the
        // boots. The text must match the build's step exactly, or the build would run on.
        log.on_step = [&](std::string_view step) {
            if (step == "Starting all content downloads") {
                throw std::runtime_error(stop);
            }
        };
        auto run = args("B");
        run.logger = &log;
        const auto result = run_installation(run);
        // Good cases fail too, with the text thrown above, so a null result is wrong in each case.
        ASSERT_TRUE(result);
        for (const auto& text : c.failure) {
            EXPECT_THAT(message(result), HasSubstr(text));
        }
        EXPECT_THAT(log.texts("failed"), ElementsAre(message(result)));
        // A ZIP keeps the step's words; another form is named as it is.
        EXPECT_THAT(
            log.texts("step"),
            Contains(c.master.ends_with(".zip") ? std::string("Extracting base image from ZIP file")
                                                : "Extracting base image from " + c.master));
        if (!c.extracted) {
            EXPECT_THAT(images(), IsEmpty());
            // Neither the image nor a partial file beside it.
            EXPECT_THAT(testing::run_checked({"ls", "-A", build_.string()}),
                        ElementsAre(settings().cache_folder_name));
            continue;
        }
        EXPECT_THAT(images(), ElementsAre("B.ERROR.img"));
        // The comparisons are against small.img, so they do not apply to the blank image.
        if (c.master.starts_with("small")) {
            // The mount test wrote onto the data partition: what lies
            // before it is the master's, and the zeros stayed holes.
            const std::uint64_t data = get_start_offset(kRootSize, 64 * kMiB).offset;
            // EXPECT_TRUE on the comparison, since EXPECT_EQ would print megabytes of bytes on a
            // mismatch.
            EXPECT_TRUE(testing::read_bytes(build_ / "B.ERROR.img", 0, data) ==
                        testing::read_bytes(small, 0, data));
            EXPECT_LE(testing::allocated_bytes(build_ / "B.ERROR.img"),
                      testing::allocated_bytes(small));
        }
    }
}

TEST_F(InstallationTest, AFailedPlacementUnmountsTheDataPartitionAndLeavesTheErrorImage) {
    auto with_nomad = args("B");
    // nomad.zip downloads with the right checksum but is no archive, so the failure comes in the
    // copy stage, while the data partition is mounted.
    with_nomad.content.nomad = true;
    const auto result = run_installation(with_nomad);
    ASSERT_TRUE(result);
    EXPECT_THAT(message(result), HasSubstr("nomad.zip"));
    EXPECT_THAT(log_.texts("failed"), ElementsAre(message(result)));
    EXPECT_EQ(log_.stage_id(), "copy");
    EXPECT_THAT(images(), ElementsAre("B.ERROR.img"));
    // Neither a mount nor a loop device over the image is left.
    EXPECT_THAT(read_file("/proc/mounts"), Not(HasSubstr(build_.string())));
    // Given a moment: the exFAT driver (a FUSE daemon) may close the device a
    // little after the unmount, and the kernel finishes its detach then.
    const auto over_build = [&] {
        // Lists the files behind the host's loop devices and keeps those below the build folder,
        // so devices of other programs do not count.
        std::vector<std::string> over;
        for (const auto& loop :
             testing::run_checked({"losetup", "--list", "--noheadings", "--output", "BACK-FILE"})) {
            if (loop.find(build_.string()) != std::string::npos) {
                over.push_back(loop);
            }
        }
        return over;
    };
    auto left = over_build();
    // Up to 100 rounds of 100 ms, ten seconds in all, and done as soon as no device is left.
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = over_build();
    }
    EXPECT_THAT(left, IsEmpty());
}

// The build's part of a failed clean-up, with no host tool: the placement's
// failure is the one reported, the unmount's only logged (that the way still
// lets its device go is the mount tests' part). The data partition is reached
// in this order, the mount test over the master's bytes, the copy over the
// finished image's.
TEST_F(InstallationTest, AFailedPlacementWhoseCleanUpFailsReportsThePlacement) {
    // Shared with the build, so its record of operations can still be read after the build has
    // ended.
    const auto partition = std::make_shared<RecordingDataPartition>(scratch_.path() / "data");
    // The mount test unmounts twice; the copy stage's unmount is the third.
    partition->fail("unmount", 3);
    auto with_nomad = args("B");
    with_nomad.content.nomad = true;
    with_nomad.data_access = partition;
    const auto result = run_installation(with_nomad);
    ASSERT_TRUE(result);
    EXPECT_THAT(message(result), HasSubstr("nomad.zip"));
    EXPECT_THAT(log_.texts("failed"), ElementsAre(message(result)));
    EXPECT_THAT(log_.texts("err"), Contains(RecordingDataPartition::failure("unmount")));
    // The two mount and unmount pairs belong to the mount test. Format, mount and unmount belong
    // to the copy stage, and the last unmount is the one told to fail.
    EXPECT_THAT(partition->kinds(), ElementsAre("guess_next_device", "prepare", "mount", "unmount",
                                                "mount", "unmount", "format", "mount", "unmount"));
    // Counting from zero, entry 2 is the first mount, with the range for the 1 GiB master, and
    // entry 6 is the format, with the range for the 2 GiB image.
    EXPECT_EQ(partition->ops[2].range, get_start_offset(kRootSize, kMasterSize));
    EXPECT_EQ(partition->ops[6].range, get_start_offset(kRootSize, kBuildSize));
    // The image still has its working name here and gets the error name only after the failure.
    EXPECT_EQ(partition->ops[6].target, (build_ / "B.BUILDING.img").string());
    EXPECT_THAT(images(), ElementsAre("B.ERROR.img"));
}

TEST_F(InstallationTest, EduPiResourcesKeptInTheCacheFolderAreNotCopiedOntoThemselves) {
    const fs::path kept = get_cache(build_) / "resources.zip";
    testing::make_archive(kept,
                          {testing::dir_item("res/"), testing::file_item("res/ok.txt", "ok")});
    // Taken before the build: copying a file onto itself could empty it, which the last check
    // would reveal.
    const std::string bytes = read_file(kept);
    auto resources = args("B");
    resources.content.edupi = true;
    resources.content.edupi_resources = kept.string();
    resources.size = kMasterSize / 2;  // ends the build in the setup stage
    const auto result = run_installation(resources);
    // The archive is handled before setup, so this failure shows the build got past it.
    expect_failure(result, "cannot decrease image size");
    EXPECT_THAT(log_.texts("std"), Contains("EduPi resources archive OK"));
    EXPECT_EQ(read_file(kept), bytes);
}

TEST_F(InstallationTest, EduPiResourcesWithNamesExfatRefusesFailBeforeTheFirstBoot) {
    // One good name and one with a question mark, which exFAT does not allow.
    testing::make_archive(scratch_.path() / "resources.zip",
                          {testing::dir_item("res/"), testing::file_item("res/ok.txt", "ok"),
                           testing::file_item("res/what?.txt", "no")});
    auto resources = args("B");
    resources.content.edupi = true;
    resources.content.edupi_resources = (scratch_.path() / "resources.zip").string();
    const auto result = run_installation(resources);
    ASSERT_TRUE(result);
    const std::string error = message(result);
    EXPECT_THAT(error, ::testing::StartsWith(
                           "Your EduPi resources archive is incorrect.\nIt should be a ZIP file "
                           "of a root folder in which all files have exfat-compatible names (no "));
    // Ends with the bad name, so ok.txt is not reported.
    EXPECT_THAT(error, ::testing::EndsWith(")\n... what?.txt"));
    EXPECT_THAT(log_.texts("std"), Not(Contains("EduPi resources archive OK")));
    // No setup stage, so the emulator was not started, although the master had been extracted.
    EXPECT_THAT(log_.texts("stage"), ElementsAre("init", "master", "download"));
    EXPECT_THAT(images(), ElementsAre("B.ERROR.img"));
}

TEST_F(InstallationTest, AnUnreachableMasterEndsAfterTheSummaryWithoutCallback) {
    use_master("missing.img.zip");
    // Stays empty if nothing is thrown, and the comparison below then fails.
    std::optional<std::string> raised;
    try {
        // Unlike the other failures, this one leaves as an exception instead of a returned
        // pointer, so front ends must catch it. An exception of another type would fail the test.
        run_installation(args("B"));
    } catch (const MasterImageUnavailable& e) {
        raised = e.what();
    }
    const auto errors = log_.texts("err");
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors.back(), ::testing::StartsWith("Failed to download base image.\n"));
    // The exception carries what the log said, for a front end to show.
    EXPECT_EQ(raised, errors.back());
    // Neither failed() nor the callback is used on this path, yet the summary is printed and the
    // sleep policy restored.
    EXPECT_THAT(log_.texts("failed"), IsEmpty());
    EXPECT_THAT(log_.texts("std").back(), HasSubstr("TOTAL: "));
    EXPECT_THAT(log_.texts("std"), Contains("Restoring system sleep policy"));
    EXPECT_THAT(callbacks_, IsEmpty());
    EXPECT_THAT(images(), IsEmpty());
}

// The executable's builds (console and window) are shortened through one
// variable; anything but a whole number of milliseconds is refused.
TEST(PauseOverride, ReadsWholeMillisecondsAndRefusesTheRest) {
    using std::chrono::milliseconds;
    // Unset and empty both mean no override, while "0" is an override that removes the waits. Nine
    // digits is the longest number accepted here.
    const std::vector<std::pair<std::optional<std::string>, std::optional<milliseconds>>> kept = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0", milliseconds(0)},
        {"1500", milliseconds(1500)},
        {"999999999", milliseconds(999999999)}};
    for (const auto& [value, pause] : kept) {
        SCOPED_TRACE(value.value_or("(unset)"));
        // Lives for one round of the loop, so a value does not carry over to the next.
        const ScopedEnv env("QUARN_HOTSPOT_PAUSE_MS", value);
        EXPECT_EQ(pause_override_from_environment(), pause);
    }
    // A sign, a fraction, a unit, a leading space, and a number of ten digits, one more than the
    // longest accepted above.
    for (const std::string value : {"-1", "1.5", "10s", " 5", "1000000000"}) {
        SCOPED_TRACE(value);
        const ScopedEnv env("QUARN_HOTSPOT_PAUSE_MS", value);
        EXPECT_THROW(
            {
                try {
                    // The inner catch checks that the message quotes the refused value, then
                    // throws again so that EXPECT_THROW still sees the exception.
                    pause_override_from_environment();
                } catch (const std::invalid_argument& e) {
                    EXPECT_THAT(e.what(), HasSubstr("'" + value + "'"));
                    throw;
                }
            },
            std::invalid_argument);
    }
}

TEST(PauseOverride, ShortensEveryFixedPauseAndNoTimeLimit) {
    InstallationArgs args;
    apply_pause_override(args, std::chrono::milliseconds(7));
    const InstallationPauses& p = args.pauses;
    // Listed by hand: a pause added to InstallationPauses is covered only once it is named here.
    for (const auto pause :
         {p.after_second_boot, p.around_unmount, p.before_unmount, p.after_creation, p.after_write,
          p.rename_backoff, p.guest_settle, p.guest_ssh_backoff}) {
        EXPECT_EQ(pause, std::chrono::milliseconds(7));
    }
    // Compared with a default-constructed set, as the limit must keep its usual value when the
    // waits are shortened.
    EXPECT_EQ(p.guest_timeout, InstallationPauses{}.guest_timeout);
}

}  // namespace
}  // namespace hotspot
