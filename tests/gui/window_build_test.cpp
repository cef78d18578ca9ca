// Whole builds started from the window's start button, as a user starts
// them: the loopback content server, the stand-in emulator and guest, and
// root-mode loop devices with exFAT. Needs root, like the console's.

#include <dirent.h>
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "host/mount.hpp"
#include "support/app_fixture.hpp"
#include "support/build_fixtures.hpp"
#include "support/card_fixtures.hpp"
#include "support/gui_helpers.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using gui::Application;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;
// The same figure makes the master image, fills in its catalog entry and tells DataPartition how
// to open the finished image, so the three uses must agree.
constexpr std::uint64_t kRootSize = 16 * kMiB;
constexpr std::uint64_t kMasterSize = 1024 * kMiB;
constexpr std::uint64_t kBuildSize = 2048 * kMiB;

// Reads until end of file instead of asking for the size first, because files under /proc and /sys
// report sizes that do not match their content. A file that cannot be opened gives an empty
// string, and the process scan below counts on that when a process ends between being listed and
// being read.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent of a process, 0 when it is gone.
int parent_of(int pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The second field is the program's name in parentheses, and that name may hold spaces and
    // parentheses itself, so only the last one ends it. In "42 (a) b) S 7 ..." the text from two
    // characters past it is "S 7 ...", which gives state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

// The stand-in emulators this process started (CTest runs other builds
// beside this one), zombies left out.
std::vector<int> emulators() {
    std::vector<int> found;
    const std::string program = fs::path(HOTSPOT_STANDIN_QEMU).filename().string();
    const int self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the entries of /proc whose names are all digits are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = read_file(entry.path() / "cmdline");
        const std::string stat = read_file(entry.path() / "stat");
        // The state letter follows the closing parenthesis of the name, so a zombie shows as ") Z
        // ". A process that vanished has an empty command line, which holds no program name, and
        // is left out too.
        if (stat.find(") Z ") != std::string::npos || cmdline.find(program) == std::string::npos) {
            continue;
        }
        int ancestor = std::stoi(name);
        // The climb ends at this process, at process 1, or at the 0 that parent_of gives for a
        // process that is gone.
        while (ancestor > 1 && ancestor != self) {
            ancestor = parent_of(ancestor);
        }
        if (ancestor == self) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The loop devices whose backing file is in `folder`.
std::vector<std::string> loop_devices_over(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/sys/block")) {
        const fs::path backing = entry.path() / "loop/backing_file";
        // The kernel shows backing_file only while a loop device is bound to a file. Its text ends
        // with a newline, so it is compared by its beginning and not as a whole path.
        if (fs::exists(backing) && read_file(backing).starts_with(folder.string())) {
            found.push_back(entry.path().filename().string());
        }
    }
    return found;
}

class WindowBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test's body from running, but TearDown still runs, which is
        // why it makes the same check.
        if (!running_as_root()) {
            GTEST_SKIP() << "loop devices and mounts need root";
        }
        set_platform(Platform::on_linux);
        const fs::path root = served_.path();
        // The image has to exist before it is zipped, and the zip before its checksum and size are
        // taken further down.
        make_master_image(root / "master.img", kMasterSize, kRootSize);
        zip_image(root / "master.img", "master.img", root / "master.img.zip");
        served_.write("mathews.apk", "mathews apk");
        served_.write("wiki.zim", "ZIM wikipedia test");
        served_.write("connection-test", "ok");
        server_ = std::make_unique<HttpServer>(root);

        fs::create_directories(build_);
        fs::create_directories(scratch_.path() / "boot");
        scratch_.write("boot/zImage", "kernel");
        scratch_.write("boot/vexpress-v2p-ca15_a7.dtb", "dtb");
        fs::create_directories(scratch_.path() / "guest/var/lib/ansible");
        fs::create_directories(scratch_.path() / "guest/var/www/home");
        scratch_.write("guest.json",
                       nlohmann::json{{"root", (scratch_.path() / "guest").string()}}.dump());

        // Starts from the regular content file and replaces just two entries, so the other entries
        // stay as they are there.
        auto contents = nlohmann::ordered_json::parse(read_file(settings().content_file));
        const fs::path master = root / "master.img.zip";
        // The checksum and archive size describe the zip that is downloaded; the expanded size is
        // that of the image inside it.
        contents["hotspot_master_image"] = {
            {"url", server_->url("/master.img.zip")}, {"name", "master.img.zip"},
            {"checksum", get_checksum(master)},       {"archive_size", fs::file_size(master)},
            {"expanded_size", kMasterSize},           {"root_partition_size", kRootSize}};
        // The file holds the text "mathews apk", which is 11 bytes. It is served unpacked, so both
        // sizes are the same.
        contents["mathews_apk"] = {{"url", server_->url("/mathews.apk")},
                                   {"name", "mathews.apk"},
                                   {"checksum", get_checksum(root / "mathews.apk")},
                                   {"archive_size", 11},
                                   {"expanded_size", 11}};
        use_content_file(scratch_.write("contents.json", contents.dump()));

        const fs::path zim = root / "wiki.zim";
        // The address, checksum and size come from the served file itself, so changing its text
        // above needs no change here. It is served as wiki.zim, yet the build test expects it in
        // the image as packages/wikipedia_test.zim.
        catalogs_ = Catalogs{YAML::Load(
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
                        server_->url("/wiki.zim"), get_checksum(zim), fs::file_size(zim)))};
        // The cache is shared by the whole process, so the earlier value is kept for TearDown to
        // put back.
        previous_catalogs_ = set_catalog_cache(catalogs_);
    }

    void TearDown() override {
        if (!running_as_root()) {
            return;
        }
        use_content_file(settings().content_file);
        set_catalog_cache(previous_catalogs_);
    }

    // The window with a form that passes every check: an image build into
    // the scratch build folder, with Math Mathews and the one package.
    std::unique_ptr<Application> filled_window() {
        auto app = make_application();
        auto& a = *app;
        a.set_catalogs(catalogs_);
        a.connection_test_urls = {server_->url("/connection-test"),
                                  server_->url("/connection-test")};
        w<Gtk::Stack>(a, "output_stack").set_visible_child("size");
        a.set_chosen_file("build_path_chooser", build_.string());
        w<Gtk::Switch>(a, "mathews_switch").set_active(true);
        // The store is filled from the catalogs set above, and it must be filled before its first
        // row can be chosen.
        a.build_zim_store();
        auto store = a.component().object<Gtk::ListStore>("zim_list_store");
        a.set_zim_chosen(store->children().begin(), true);
        // What the test cannot have at full size: a smaller image, the
        // stand-in emulator and guest, no pauses.
        a.adjust_build = [this](InstallationArgs& args) {
            // This size leaves 1024 MiB beyond the master image. The filename "B" is what makes
            // the build test look for B.img.
            args.size = kBuildSize;
            args.shrink_to.reset();
            args.filename = "B";
            args.mount_way = LinuxMountWay::root;
            args.qemu_ram = "256m";
            // The designators must follow the order in which the members are declared, or the code
            // does not compile. Only the guest's timeout and its ssh backoff keep a length above
            // zero.
            args.pauses = {.after_second_boot = 0ms,
                           .around_unmount = 0ms,
                           .before_unmount = 0ms,
                           .after_creation = 0ms,
                           .after_write = 0ms,
                           .rename_backoff = 0ms,
                           .guest_timeout = 20s,
                           .guest_settle = 0ms,
                           .guest_ssh_backoff = 100ms};
            args.boot_folder = scratch_.path() / "boot";
            args.emulator_program = fs::path(HOTSPOT_STANDIN_QEMU);
        };
        show_and_wait_drawn(a.window());
        return app;
    }

    // Searches the whole log so far, so a waiting test still finds a text that was logged between
    // two of its looks.
    bool log_holds(Application& app, const std::string& text) {
        return app.logger().log_text().find(text) != std::string::npos;
    }

    // Members are built in this order and destroyed in reverse. build_ and guest_ take their paths
    // from scratch_, so it must stay above them, and server_ goes before the folder it serves.
    ScratchFolder served_;
    ScratchFolder scratch_;
    fs::path build_ = scratch_.path() / "build";
    std::unique_ptr<HttpServer> server_;
    Catalogs catalogs_;
    std::optional<Catalogs> previous_catalogs_;
    // Only names the file: the variable is set when the fixture is built, and SetUp writes
    // guest.json afterwards.
    ScopedEnv guest_{"QUARN_STANDIN_GUEST", scratch_ / "guest.json"};
};

TEST_F(WindowBuild, StartButtonBuildsTheImageWithItsContent) {
    auto app = filled_window();
    auto& a = *app;
    w<Gtk::Button>(a, "run_installation_button").clicked();
    auto& run_window = w<Gtk::Window>(a, "run_window");
    ASSERT_TRUE(run_window.get_visible());
    EXPECT_FALSE(a.window().get_visible());

    // Mid-build, while the guest is being set up.
    ASSERT_TRUE(run_until([&] { return log_holds(a, "Launch qemu"); }, 120s));
    screenshot(run_window, "run-window-building.png");

    auto& done = w<Gtk::Window>(a, "done_window");
    ASSERT_TRUE(run_until([&] { return done.get_visible(); }, 240s)) << a.logger().log_text();
    EXPECT_EQ(w<Gtk::Label>(a, "done_label").get_text(), "Installation done")
        << a.logger().log_text();
    EXPECT_FALSE(gui::is_marked_invalid(w<Gtk::Label>(a, "done_label")));
    // The condition is never true, so this simply lets 300 ms pass; its result is ignored on
    // purpose.
    run_until([] { return false; }, 300ms);  // the last refresh
    // The spelling has to match the logged text letter for letter.
    EXPECT_TRUE(log_holds(a, "Installation succeded."));
    EXPECT_EQ(run_window.get_title(), "Quarn Hotspot (100%)");
    EXPECT_EQ(w<Gtk::ProgressBar>(a, "run_progressbar").get_fraction(), 1.0);
    show_and_wait_drawn(done);
    screenshot(done, "done-window.png");
    w<Gtk::Button>(a, "done_window_ok_button").clicked();
    run_until([] { return false; }, 300ms);  // the run window drawn again
    screenshot(run_window, "run-window-done.png");

    // Comparing the whole list also shows that no second image was left in the build folder.
    EXPECT_EQ(image_files(build_), std::vector<std::string>{"B.img"});
    // The files are read below through the mnt folder given here, so this object has to live until
    // the last of those reads.
    DataPartition data(build_ / "B.img", kRootSize, scratch_.path() / "mnt");
    // The comparison is exact and ordered, with folders listed beside their files, so an extra
    // file in the partition fails it as well.
    EXPECT_EQ(data.tree(), (std::vector<std::string>{"hotspot-receipt.html", "hotspot-receipt.json",
                                                     "mathews", "mathews/mathews.apk", "packages",
                                                     "packages/wikipedia_test.zim"}));
    EXPECT_EQ(read_file(scratch_.path() / "mnt/packages/wikipedia_test.zim"), "ZIM wikipedia test");
}

TEST_F(WindowBuild, AbortDuringTheBootLeavesNoEmulator) {
    auto app = filled_window();
    auto& a = *app;
    w<Gtk::Button>(a, "run_installation_button").clicked();
    // Waits for a real emulator process, so that the cancel below lands during the boot and not in
    // an earlier step.
    ASSERT_TRUE(run_until([&] { return !emulators().empty(); }, 120s)) << a.logger().log_text();

    a.cancel_run();  // what the abort's OK and the quit button do
    EXPECT_TRUE(run_until([&] { return emulators().empty(); }, 10s));
    // The reference `a` points into this object and must not be used from here on. The loop
    // devices are checked only afterwards, since the build's thread may still hold them before.
    app.reset();  // waits for the build's thread to put the host back
    EXPECT_TRUE(emulators().empty());
    EXPECT_EQ(loop_devices_over(build_), std::vector<std::string>{});
}

}  // namespace
}  // namespace hotspot::testing
