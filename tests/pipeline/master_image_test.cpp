#include "pipeline/master_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "content/content.hpp"
#include "guest/corvelle.hpp"
#include "host/first_boot_files.hpp"
#include "host/mount.hpp"
#include "support/archive_maker.hpp"
#include "support/build_needs.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/recording_guest.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingGuest;
using testing::RecordingLogger;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two sizes use different units: root "7" becomes 7 * 10^9 bytes, while disk "8" becomes 8 *
// 2^30 = 8589934592. This is why root 8 on disk 8 is accepted, since 8000000000 is still below the
// disk size, whereas root 9 is refused.
TEST(MasterImage, SizesAreWholeDecimalGigabytesAndTheDiskFitsTheEmulator) {
    struct Case {
        std::string root, size;
        std::uint64_t root_bytes, disk_bytes;
        // Empty means the sizes are valid; only then are the two byte counts compared, so the
        // refused cases leave them at 0.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"7", "8", 7000000000, 8589934592, ""},
        {"8", "8", 8000000000, 8589934592, ""},  // under the adjusted 8 GiB
        {"7", "16", 7000000000, 17179869184, ""},
        {"7", "64", 7000000000, 68719476736, ""},  // already a power of two in GiB
        {"6", "8", 0, 0, "root partition must be at least 7 GB"},
        {"9", "8", 0, 0, "root partition must be smaller than disk size"},
        {"seven", "8", 0, 0, "not a whole number of GB: 'seven'"},
        {"7", "8.5", 0, 0, "not a whole number of GB: '8.5'"},
        {"7", "-8", 0, 0, "not a whole number of GB: '-8'"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            const auto sizes = master_sizes(c.root, c.size);
            EXPECT_EQ(sizes.root_size, c.root_bytes) << c.root << "/" << c.size;
            EXPECT_EQ(sizes.disk_size, c.disk_bytes) << c.root << "/" << c.size;
        } else {
            // Given a plain string, ThrowsMessage compares the entire message, so the quoted input
            // in the text has to match as well.
            EXPECT_THAT([&] { master_sizes(c.root, c.size); },
                        ::testing::ThrowsMessage<std::invalid_argument>(c.error))
                << c.root << "/" << c.size;
        }
    }
    // regex_match must cover the whole name, and the date is checked only for its shape, so the
    // result does not depend on the day the test runs.
    EXPECT_TRUE(std::regex_match(default_master_name(),
                                 std::regex(R"(hotspot-master_\d{4}-\d{2}-\d{2}\.img)")));
}

// A guest answering as an image of `release` with these package files does.
RecordingGuest image_guest(const std::string& release,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    RecordingGuest guest;
    // Each entry pairs the text that picks out a command with the output it gets; "/lib/modules"
    // further down shows that a fragment of the command is enough.
    guest.outputs.emplace_back(
        "cat /etc/os-release",
        "PRETTY_NAME=\"Raspbian GNU/Linux (" + release + ")\"\nVERSION_CODENAME=" + release + "\n");
    // The listing and the cat answers come from the same pairs, so each path that find reports can
    // also be read. With no files the listing is empty, as on an image without package sources.
    std::string listing;
    for (const auto& [path, text] : files) {
        listing += path + "\n";
        guest.outputs.emplace_back("cat " + path, text);
    }
    guest.outputs.emplace_back("find /etc/apt", listing);
    // Shaped like the name of a kernel's modules folder; the second-boot test expects this very
    // text, without the newline, as kernel_version.
    guest.outputs.emplace_back("/lib/modules", "6.12.47+rpt-rpi-v7\n");
    return guest;
}

TEST(MasterImage, TheImageKeepsItsOwnSourcesAndAMirrorTakesOnlyTheRaspbianServer) {
    const std::string deb822 =
        "Types: deb\nURIs: http://raspbian.raspberrypi.com/raspbian/\nSuites: trixie\n"
        "Components: main contrib non-free rpi\n";
    const std::string raspi = "Types: deb\nURIs: http://archive.raspberrypi.com/debian/\n";
    // The one-line format carries options in brackets before the address; these, and the suite and
    // components after it, must survive the rewrite.
    const std::string one_line =
        "deb [ arch=armhf ] http://raspbian.raspberrypi.com/raspbian/ bookworm main contrib "
        "non-free rpi\n";
    struct Case {
        std::string release, mirror;
        std::vector<std::pair<std::string, std::string>> files;
        // What each rewritten file holds afterwards; nothing else is written.
        std::vector<std::pair<std::string, std::string>> written;
        // Part of the expected message, or empty when the run must succeed.
        std::string error;
    };
    // The refusals are of two kinds. A mirror with a path or a semicolon is not a plain server
    // address, and an image that has no raspbian source leaves the mirror nothing to replace,
    // which is an error and not a silent success.
    const std::vector<Case> cases = {
        {"trixie", "", {{"/etc/apt/sources.list.d/raspbian.sources", deb822}}, {}, ""},
        {"trixie",
         "http://10.0.2.2:8602/",
         {{"/etc/apt/sources.list", ""},
          {"/etc/apt/sources.list.d/raspbian.sources", deb822},
          {"/etc/apt/sources.list.d/raspi.sources", raspi}},
         {{"/etc/apt/sources.list.d/raspbian.sources",
           "Types: deb\nURIs: http://10.0.2.2:8602/raspbian/\nSuites: trixie\n"
           "Components: main contrib non-free rpi\n"}},
         ""},
        {"bookworm",
         "https://mirror.example.org",
         {{"/etc/apt/sources.list", "# the archive\n" + one_line},
          {"/etc/apt/sources.list.d/raspi.list",
           "deb http://archive.raspberrypi.com/debian/ bookworm main\n"}},
         {{"/etc/apt/sources.list",
           "# the archive\ndeb [ arch=armhf ] https://mirror.example.org/raspbian/ bookworm "
           "main contrib non-free rpi\n"}},
         ""},
        {"trixie",
         "http://10.0.2.2:8602/raspbian",
         {{"/etc/apt/sources.list.d/raspbian.sources", deb822}},
         {},
         "must be a server address"},
        {"trixie",
         "http://10.0.2.2:8602",
         {{"/etc/apt/sources.list.d/raspi.sources", raspi}},
         {},
         "the image has no raspbian package source"},
        {"trixie",
         "http://x;reboot",
         {{"/etc/apt/sources.list.d/raspbian.sources", deb822}},
         {},
         "must be a server address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release + " " + c.mirror);
        RecordingGuest guest = image_guest(c.release, c.files);
        RecordingLogger logger;
        if (!c.error.empty()) {
            // Matched as std::exception because the cases need only share that base class, not one
            // exact type.
            EXPECT_THAT([&] { run_for_image(guest, &logger, 7000000000, 8589934592, c.mirror); },
                        ::testing::ThrowsMessage<std::exception>(HasSubstr(c.error)));
            // A refused mirror must stop the run before the package lists are fetched, so no
            // package work starts from sources the caller did not ask for.
            EXPECT_THAT(guest.targets("exec"),
                        ::testing::Not(::testing::Contains(HasSubstr("apt-get update"))));
            continue;
        }
        run_for_image(guest, &logger, 7000000000, 8589934592, c.mirror);
        // Other files are put on the guest too, so only targets under /etc/apt/ are collected.
        // Comparing whole vectors checks content and order, and also that no further source file
        // was touched.
        std::vector<std::pair<std::string, std::string>> written;
        for (const auto& op : guest.ops) {
            if (op.kind == "put_file" && op.target.starts_with("/etc/apt/")) {
                written.emplace_back(op.target, op.content);
            }
        }
        EXPECT_EQ(written, c.written);
        // Nothing the image ships is removed, and the old buster line is gone.
        for (const auto& command : guest.targets("exec")) {
            EXPECT_THAT(command, ::testing::Not(HasSubstr("rm /etc/apt/sources.list.d")));
            EXPECT_THAT(command, ::testing::Not(HasSubstr("buster")));
        }
    }
}

// For buster the source files are not edited: one complete line replaces sources.list and
// raspi.list is removed. The text goes through sudo tee because a shell redirection would open the
// file as the ordinary user, not as root.
TEST(MasterImage, ABusterImageGetsTheMirrorsSingleLineAsBefore) {
    RecordingGuest guest = image_guest("buster", {});
    RecordingLogger logger;
    run_for_image(guest, &logger, 7000000000, 8589934592, "https://mirror.example.org");
    const auto commands = guest.targets("exec");
    // IsSupersetOf asks only that both commands were run; their order and the commands around them
    // are left open.
    EXPECT_THAT(commands, ::testing::IsSupersetOf(
                              {"echo 'deb https://mirror.example.org/raspbian/raspbian/ buster "
                               "main contrib non-free rpi' | sudo tee /etc/apt/sources.list",
                               "sudo rm /etc/apt/sources.list.d/raspi.list"}));
    // Its archive has moved: without a mirror nothing can be installed.
    RecordingGuest alone = image_guest("buster", {});
    EXPECT_THAT([&] { run_for_image(alone, &logger, 7000000000, 8589934592, ""); },
                ::testing::ThrowsMessage<QemuException>(HasSubstr("set the package_mirror")));
}

// Pins the exact order of the second boot: eight preparing commands, then the task listing, then
// the playbook. The source file may be empty here because without a mirror there is nothing to
// find in it.
TEST(MasterImage, SecondBootPreparesThePackageToolsThenRunsTheBundleWithDefaults) {
    RecordingGuest guest =
        image_guest("trixie", {{"/etc/apt/sources.list.d/raspbian.sources", ""}});
    RecordingLogger logger;
    run_for_image(guest, &logger, 7000000000, 8589934592, "");

    auto commands = guest.targets("exec");
    // The release and the sources are read first.
    const auto first = std::find(commands.begin(), commands.end(),
                                 "sudo timedatectl --adjust-system-clock set-ntp 1");
    // Must stop the test on failure: with first equal to end(), the erase below would drop all
    // commands and the later checks would say nothing useful.
    ASSERT_NE(first, commands.end());
    commands.erase(commands.begin(), first);
    // Guards the fixed positions that follow, begin() + 8 and the indexes 8 and 9, against a
    // shorter list.
    ASSERT_GE(commands.size(), 10U);
    const std::vector<std::string> preparation(commands.begin(), commands.begin() + 8);
    EXPECT_THAT(preparation, ElementsAre("sudo timedatectl --adjust-system-clock set-ntp 1",
                                         "sudo rm -rf /var/lib/apt/lists/*",
                                         "sudo apt-get update -y -o Acquire::BrokenProxy::=true",
                                         "sudo apt-get install -y ansible",
                                         "sudo mkdir --mode 0755 -p /etc/ansible",
                                         "sudo cp /var/lib/ansible/local/hosts /etc/ansible/hosts",
                                         "sudo mkdir --mode 0755 -p /etc/ansible/facts.d",
                                         "sudo mkdir --mode 0755 -p /var/www/home/"));
    // The listing and the run must get the same tags, or the listing would describe other tasks
    // than those the playbook then performs.
    EXPECT_EQ(commands[8], list_tasks_command({"master", "rename", "setup"}));
    EXPECT_EQ(commands[9], run_playbook_command({"master", "rename", "setup"}));

    // The playbook gets its variables as a JSON file put on the guest. Parsing it back checks
    // types as well as values: true must be a boolean and a size a number, not a string.
    const auto extra_vars = nlohmann::ordered_json::parse(*guest.file(EXTRA_VARS_PATH));
    // The image's own kernel, read in the guest.
    EXPECT_EQ(extra_vars["kernel_version"], "6.12.47+rpt-rpi-v7");
    EXPECT_EQ(extra_vars["project_name"], "default");
    EXPECT_EQ(extra_vars["timezone"], "UTC");
    EXPECT_EQ(extra_vars["language"], "en");
    EXPECT_EQ(extra_vars["language_name"], "English");
    EXPECT_EQ(extra_vars["root_partition_size"], 7000000000);
    EXPECT_EQ(extra_vars["disk_size"], 8589934592);
    // JSON arrays compare element by element, so the order of the languages counts as well as the
    // set.
    EXPECT_EQ(extra_vars["wikifundi_languages"], nlohmann::ordered_json({"en", "fr", "es"}));
    EXPECT_EQ(extra_vars["aflatoun_languages"], nlohmann::ordered_json({"en", "fr"}));
    EXPECT_EQ(extra_vars["kalite_languages"], nlohmann::ordered_json({"en", "fr", "es"}));
    // array() is needed for an empty list, as an empty brace pair would make a JSON null, which is
    // not equal to [].
    EXPECT_EQ(extra_vars["packages"], nlohmann::ordered_json::array());
    for (const char* on : {"edupi", "nomad", "mathews", "africatik"}) {
        EXPECT_EQ(extra_vars[on], true) << on;
    }
    EXPECT_EQ(extra_vars["edupi_has_resources"], false);
    EXPECT_EQ(extra_vars["admin_account"], "admin");
    // The key must be absent, not null. contains() is used because operator[] on a const JSON
    // object may not be given a missing key.
    EXPECT_FALSE(extra_vars.contains("wpa_pass"));
}

// The failing command must also be the last one recorded, which shows that the exception left the
// sequence at once and no later step ran.
TEST(MasterImage, AFailingGuestCommandStopsTheSecondBoot) {
    RecordingGuest guest = image_guest("trixie", {});
    guest.fail_on = "apt-get update";
    RecordingLogger logger;
    EXPECT_THROW(run_for_image(guest, &logger, 7000000000, 8589934592, ""), QemuException);
    EXPECT_THAT(guest.targets("exec").back(), HasSubstr("apt-get update"));
    EXPECT_TRUE(guest.targets("put_file").empty());  // the bundle never ran
}

// Runs the real executable, as the exit status and the printed text are what a caller sees. An
// option that a case leaves out takes its default, so "--root 6" fails on the root size alone. The
// download step must be missing from the output because a wrong size should cost no time.
TEST(MasterImageTool, SizeErrorsEndWithStatusOneBeforeAnyDownload) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--root", "6"}, "Erroneous size option: root partition must be at least 7 GB"},
        {{"--root", "9", "--size", "8"},
         "Erroneous size option: root partition must be smaller than disk size"},
        {{"--size", "big"}, "Erroneous size option: not a whole number of GB: 'big'"},
    };
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args = {HOTSPOT_EXECUTABLE, "image"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = testing::run_program(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(message));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Retrieving raspbian image file")));
    }
    // Asking for help is a success and needs no size, build folder or guest.
    const auto help = testing::run_program({HOTSPOT_EXECUTABLE, "image", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Quarn Hotspot master image creator", "root partition size (GB)",
                             "Image (SD card) size (GB)", "Folder to create files in",
                             "RAM to be used by QEMU", "Master image filename (inside --build)"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
}

TEST(MasterImageTool, WhatTheMachineLacksEndsItWithStatusOneBeforeAnyDownload) {
    // A data folder with its content list and programs, but no kernel.
    testing::ScratchFolder data;
    // Without a content list the tool could stop for another reason than the one tested.
    fs::copy_file(fs::path(HOTSPOT_TEST_FIXTURES) / "content" / "contents.json",
                  data.path() / "contents.json");
    testing::add_build_needs(data.path());
    // The helper puts everything in place and then the kernel folder alone is taken away, so the
    // report has a single item, which names the kernel and the device tree together.
    fs::remove_all(data.path() / "vexpress-boot");
    testing::ScratchFolder build;
    const auto r =
        testing::run_program({HOTSPOT_EXECUTABLE, "image", "--build", build.path().string()},
                             {{"QUARN_HOTSPOT_DATA_DIR", data.path().string()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("The master image cannot be made: this machine lacks what it "
                                 "needs.\n - The guest kernel and its device tree are missing (" +
                                 data.path().string() + "/vexpress-boot/zImage, "));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Retrieving raspbian image file")));
    // The check comes before any work in the build folder, so a machine that lacks something is
    // left with no half-made files.
    EXPECT_TRUE(fs::is_empty(build.path()));
}

// Reads in binary mode so that archive and image bytes stay unchanged. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole creation on the stand-in guest: a plain operating-system image
// (boot and root partitions) served on loopback, both master boots with the
// console dialogue that starts SSH, the repartitioning by the bundle's own
// script, and the playbook run. Then again from the cache.
class MasterImageCreation : public ::testing::Test {
  protected:
    // The order matters: the content list needs the server's address for its URL and the finished
    // archive for its checksum and size, so it is written after both.
    void SetUp() override {
        make_plain_image("bootfs", {});
        server_ = std::make_unique<testing::HttpServer>(web_.path());
        write_contents();
        fs::create_directories(work_.path() / "boot");
        std::ofstream(work_.path() / "boot" / "zImage") << "kernel";
        std::ofstream(work_.path() / "boot" / "vexpress-v2p-ca15_a7.dtb") << "dtb";
        // root is the folder that holds the guest's files, as a later check under guest/etc shows,
        // and log receives one JSON event per line. With ssh_at_boot false the creation itself has
        // to get SSH running, by first-boot files or on the console.
        const nlohmann::json guest = {{"root", (work_.path() / "guest").string()},
                                      {"log", (work_.path() / "events.jsonl").string()},
                                      {"boot_delay_ms", 0},
                                      {"ssh_at_boot", false},
                                      {"sudo_password", true}};
        // The temporary stream closes at the end of the statement, so the file is complete before
        // an emulator process opens it.
        std::ofstream(work_.path() / "guest.json") << guest.dump();
        // No settling time and short retries keep the boots quick, while 30 seconds bounds a guest
        // that does not answer.
        seams_.timings = {.timeout = 30s, .settle = 0ms, .ssh_backoff = 100ms};
        seams_.boot_folder = work_.path() / "boot";
        seams_.emulator_program = HOTSPOT_STANDIN_QEMU;
    }
    // The content file set by a test lies in the work folder, which goes away with the fixture;
    // later tests in this process would otherwise be left with a path to nothing.
    void TearDown() override { use_content_file(settings().content_file); }

    // A 64 MiB card laid out as the plain image is: a FAT boot partition
    // with this label, then the root; zipped where the server serves it.
    void make_plain_image(const std::string& label, const nlohmann::json& extra_guest) {
        const fs::path raw = work_.path() / "raspbian.img";
        fs::remove(raw);
        // resize_file works only on an existing file, so an empty one is made first. It then grows
        // to 64 << 20 = 67108864 bytes, which read as zeros.
        std::ofstream(raw).close();
        fs::resize_file(raw, 64 << 20);
        // sfdisk counts 512-byte sectors: the boot partition starts at 8192 and has 81920, so it
        // ends at 90112, where the root begins and takes the rest. mkfs.vfat takes its offset in
        // sectors too, but its size in 1 KiB blocks, and 40960 of these are the same 81920
        // sectors. Working on a file at an offset needs neither root nor a loop device.
        ASSERT_EQ(testing::run_program(
                      {"/bin/sh", "-c",
                       "printf 'label: dos\nstart=8192, size=81920, type=c\nstart=90112, "
                       "type=83\n' | sfdisk -q " +
                           raw.string() + " && mkfs.vfat -n " + label + " --offset 8192 " +
                           raw.string() + " 40960"})
                      .status,
                  0);
        testing::make_archive(web_.path() / "raspbian.zip",
                              {testing::file_item("raspbian.img", read_file(raw))});
        fs::remove(raw);
        extra_guest_ = extra_guest;
    }
    // Describes the archive as it lies on disk now, so it must be called again whenever
    // make_plain_image has replaced it; an old checksum would make the creation refuse the new
    // file.
    void write_contents() {
        nlohmann::ordered_json contents = {
            {"raspbian_image",
             {{"url", server_->url("/raspbian.zip")},
              {"name", "raspbian.zip"},
              {"checksum", get_checksum(web_.path() / "raspbian.zip")},
              {"archive_size", fs::file_size(web_.path() / "raspbian.zip")},
              {"expanded_size", 64 * 1048576}}},
        };
        std::ofstream(work_.path() / "contents.json") << contents.dump(4);
        use_content_file(work_.path() / "contents.json");
    }

    // Gives the guest's commands in the order they were logged and skips events of other kinds. If
    // no log was written the list is empty.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        std::istringstream lines(read_file(work_.path() / "events.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const auto event = nlohmann::json::parse(line);
            if (event.contains("exec")) {
                out.push_back(event["exec"]);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the environment variable and the server go before
    // the folders they refer to. work_ must also stay above env_, whose initial value is built
    // from its path.
    testing::ScratchFolder work_, web_, build_;
    nlohmann::json extra_guest_;
    std::unique_ptr<testing::HttpServer> server_;
    GuestSeams seams_;
    // Only the path is fixed here. The file may be written later, and a test changes the guest for
    // the next creation by rewriting it.
    testing::ScopedEnv env_{"QUARN_STANDIN_GUEST", (work_.path() / "guest.json").string()};
};

TEST_F(MasterImageCreation, MakesAMasterImageWhoseDataPartitionLiesWhereBuildsLookForIt) {
    RecordingLogger logger;
    // The disk size comes first here and the root size second, the reverse of master_sizes, so
    // "8", "7" means a 7 GB root on an 8 GB disk.
    ASSERT_EQ(create_master_image(&logger, "8", "7", build_.path(), "256m", "master.img", seams_),
              0)
        << ::testing::PrintToString(logger.texts("err"));
    const fs::path image = build_.path() / "master.img";
    EXPECT_THAT(logger.texts("std"),
                ::testing::Contains("SUCCESS! " + image.string() + " was built successfuly"));
    // The plain image has only 64 MiB, so this shows that the result was enlarged to the full disk
    // size.
    EXPECT_EQ(fs::file_size(image), 8589934592U);
    // The image carries this name while it is being worked on; after success only the final name
    // may remain.
    EXPECT_FALSE(fs::exists(build_.path() / "master.BUILDING.img"));

    // The bundle's script moved the root's end and added the data partition.
    const auto range = get_start_offset(7000000000, 8589934592);
    // sfdisk prints positions in sectors, right-aligned to twelve places, hence the division by
    // 512 and the padding in the expected line. The third partition must lie exactly where
    // get_start_offset puts it for the same two sizes, because builds compute the place and do not
    // search for it.
    const std::string table = testing::run_program({"/usr/sbin/sfdisk", "-d", image.string()}).out;
    EXPECT_THAT(table, HasSubstr(fmt::format("{}3 : start={:>12}, size={:>12}, type=7",
                                             image.string(), range.offset / 512, range.size / 512)))
        << table;

    const auto ran = commands();
    // Gives the position of the first matching command, or the size of the list when there is
    // none.
    const auto at = [&](const std::string& command) {
        return std::find(ran.begin(), ran.end(), command) - ran.begin();
    };
    const auto expand = at("sudo /tmp/expand-rootfs.sh 7000000000 8589934592");
    const auto enable = at("sudo /bin/systemctl enable ssh");
    const auto install = at("sudo apt-get install -y ansible");
    const auto playbook = at(run_playbook_command({"master", "rename", "setup"}));
    // This one bound covers all four commands: with expand < enable < install < playbook < size, a
    // command that was not run would have the size as its position and break the chain.
    ASSERT_LT(playbook, static_cast<std::ptrdiff_t>(ran.size()));
    EXPECT_LT(expand, enable);
    EXPECT_LT(enable, install);
    EXPECT_LT(install, playbook);
    // The first boot made the guest account and turned SSH on from the boot
    // partition's files, which it deleted; sudo got the password once.
    EXPECT_THAT(logger.texts("std"),
                ::testing::Not(::testing::Contains("Starting SSH daemon manually")));
    EXPECT_THAT(first_boot_files_left(image, nullptr), ::testing::IsEmpty());
    EXPECT_TRUE(fs::exists(work_.path() / "guest/etc/sudoers.d/quarn-hotspot-build"));
    EXPECT_THAT(ran, ::testing::Contains("sudo chown quarn:quarn -R /var/lib/ansible"));
    // The host key kept beside the image serves only the creation and must not remain next to the
    // result.
    EXPECT_FALSE(fs::exists(image.string() + ".hostkey"));

    // A second creation takes the operating-system image from the cache; its
    // fresh image is a fresh guest disk.
    const nlohmann::json fresh = {{"root", (work_.path() / "guest2").string()},
                                  {"boot_delay_ms", 0},
                                  {"ssh_at_boot", false},
                                  {"sudo_password", true}};
    std::ofstream(work_.path() / "guest.json") << fresh.dump();
    RecordingLogger again;
    // The same build folder is passed again, and only the image name differs, so the earlier
    // download can be found.
    ASSERT_EQ(create_master_image(&again, "8", "7", build_.path(), "256m", "second.img", seams_), 0)
        << ::testing::PrintToString(again.texts("err"));
    EXPECT_THAT(again.texts("std"),
                ::testing::Contains("Reusing already downloaded raspbian ZIP file"));
}

TEST_F(MasterImageCreation, AnImageOfTheOldLayoutIsReachedByAConsoleLoginAsBefore) {
    // Its boot partition says "boot": no first-boot files, pi with the
    // guest password, SSH started on the console.
    make_plain_image("boot", {});
    // The archive was just replaced, so its checksum and size have to be recorded anew.
    write_contents();
    const nlohmann::json guest = {{"root", (work_.path() / "old").string()},
                                  {"log", (work_.path() / "events.jsonl").string()},
                                  {"boot_delay_ms", 0},
                                  {"ssh_at_boot", false}};
    std::ofstream(work_.path() / "guest.json") << guest.dump();
    // Given as a file on disk, with its checksum file beside it as
    // downloads come: nothing is downloaded.
    const fs::path zip = web_.path() / "raspbian.zip";
    // Written the way sha256sum does it: the digest, two spaces and the file name.
    std::ofstream(zip.string() + ".sha256") << get_checksum(zip) << "  raspbian.zip\n";
    RecordingLogger logger;
    ASSERT_EQ(
        create_master_image(&logger, "8", "7", build_.path(), "256m", "old.img", seams_, nullptr,
                            {.file = web_.path() / "raspbian.zip", .os_name = std::nullopt}),
        0)
        << ::testing::PrintToString(logger.texts("err"));
    EXPECT_THAT(logger.texts("step"),
                ::testing::Not(::testing::Contains("Retrieving raspbian image file")));
    EXPECT_THAT(logger.texts("std"), ::testing::Contains("Starting SSH daemon manually"));
    // On the old layout the files belong to pi; the other layout gives them to the quarn account
    // made at first boot.
    EXPECT_THAT(commands(), ::testing::Contains("sudo chown pi:pi -R /var/lib/ansible"));
    EXPECT_THAT(logger.texts("std"),
                ::testing::Contains("raspbian.zip matches " + zip.string() + ".sha256"));
}

TEST_F(MasterImageCreation, AGivenFileItsChecksumFileRefusesIsNeverBooted) {
    const fs::path zip = web_.path() / "raspbian.zip";
    const std::string sums = zip.string() + ".sha256";
    // The first digest has the right form, 64 hexadecimal digits, so it fails in the comparison
    // and not in the parsing. The second is the correct digest under another file's name, which
    // must not count for this one. The third has no digest at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(64, 'a') + "  raspbian.zip\n", "does not match"},
        {get_checksum(zip) + "  other.zip\n", "is no checksum of raspbian.zip"},
        {"not a checksum\n", "is no checksum of raspbian.zip"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        // Opening the stream empties the file, so each case replaces the sums of the one before.
        std::ofstream(sums) << text;
        RecordingLogger logger;
        EXPECT_EQ(create_master_image(&logger, "8", "7", build_.path(), "256m", "c.img", seams_,
                                      nullptr, {.file = zip, .os_name = std::nullopt}),
                  1);
        EXPECT_THAT(logger.texts("err"), ::testing::Contains(HasSubstr(error)));
        // The refusal must come before the first boot: neither an emulator start nor a finished
        // image may follow from a file that failed its check.
        EXPECT_THAT(logger.texts("step"), ::testing::Not(::testing::Contains("starting QEMU")));
        EXPECT_FALSE(fs::exists(build_.path() / "c.img"));
    }
}

TEST_F(MasterImageCreation, AnUnreachableImageOrAFailingGuestEndsWithStatusOne) {
    nlohmann::json gone = nlohmann::json::parse(read_file(work_.path() / "contents.json"));
    // Only the address changes, to a loopback port where no server of this test listens, so the
    // download fails without leaving the machine.
    gone["raspbian_image"]["url"] = "http://127.0.0.1:9/raspbian.zip";
    std::ofstream(work_.path() / "gone.json") << gone.dump();
    use_content_file(work_.path() / "gone.json");
    RecordingLogger unreachable;
    EXPECT_EQ(create_master_image(&unreachable, "8", "7", build_.path(), "256m", "a.img", seams_),
              1);
    ASSERT_FALSE(unreachable.texts("err").empty());
    EXPECT_THAT(unreachable.texts("err").front(), HasSubstr("Failed to download raspbian.\n"));
    EXPECT_FALSE(fs::exists(build_.path() / "a.img"));

    // Back to the reachable image, so that the second half gets past the download and fails inside
    // the guest.
    use_content_file(work_.path() / "contents.json");
    const nlohmann::json failing = {{"root", (work_.path() / "guest").string()},
                                    {"boot_delay_ms", 0},
                                    {"ssh_at_boot", false},
                                    {"fail_command", "apt-get update"}};
    std::ofstream(work_.path() / "guest.json") << failing.dump();
    RecordingLogger logger;
    EXPECT_EQ(create_master_image(&logger, "8", "7", build_.path(), "256m", "b.img", seams_), 1);
    EXPECT_THAT(logger.texts("err"),
                ::testing::Contains(HasSubstr("ERROR: unable to properly create image: ssh command "
                                              "failed with status 2. cmd: sudo apt-get update")));
    // The partly built image stays, under a name that says so.
    EXPECT_TRUE(fs::exists(build_.path() / "b.ERROR.img"));
    // On failure the image goes from the BUILDING name to the ERROR name, so neither the finished
    // nor the in-progress name may exist afterwards.
    EXPECT_FALSE(fs::exists(build_.path() / "b.img"));
    EXPECT_FALSE(fs::exists(build_.path() / "b.BUILDING.img"));
}

// Started as a process of its own because a signal to the test process would end the tests. The
// seams cannot be handed to it, so the data folder and the environment do their work.
TEST_F(MasterImageCreation, ATerminationRequestStopsTheEmulatorAndEndsTheTool) {
    // The executable with a data folder of its own: the stand-in emulator and
    // this fixture's content list.
    const fs::path data = work_.path() / "data";
    fs::create_directories(data);
    fs::copy(work_.path() / "boot", data / "vexpress-boot", fs::copy_options::recursive);
    fs::copy_file(work_.path() / "contents.json", data / "contents.json");
    const fs::path repo_data = fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data";
    fs::create_directory_symlink(repo_data / "corvelle", data / "corvelle");
    fs::create_symlink("/usr/bin/aria2c", data / "aria2c");
    fs::create_symlink("/usr/bin/qemu-img", data / "qemu-img");
    fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
    fs::create_symlink(HOTSPOT_STANDIN_QEMU, data / "qemu-system-arm");

    const auto r =
        // Verbose: the guest's console, which the signal waits for, is a detail.
        testing::run_program({HOTSPOT_EXECUTABLE, "image", "--build", build_.path().string(),
                              "--ram", "256m", "--out", "master.img", "--verbose"},
                             {{"QUARN_HOTSPOT_DATA_DIR", data.string()},
                              {"QUARN_STANDIN_GUEST", (work_.path() / "guest.json").string()}},
                             "Booting Linux on physical CPU", SIGTERM);
    // An exit status, not death by the signal: the tool handles SIGTERM itself, stops its work and
    // then returns 130.
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Master creation interrupted (SIGTERM): stopping it"));
    const std::string image = (build_.path() / "master.img").string();
    auto left = testing::processes_mentioning(image);
    // The emulator may take a moment to disappear after the tool has ended, so its processes are
    // looked up again for up to 100 * 100 ms = 10 seconds before any that remain count as a
    // failure.
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        left = testing::processes_mentioning(image);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace
}  // namespace hotspot
