/*
 * Checks the making of the master image at three levels: the size arithmetic, the commands sent to
 * the guest on its second boot, and the command-line program itself. The guest tests pass a
 * recording guest to run_for_image and then read back, in order, what it was asked to execute and
 * which files it was given. The byte sizes used there are the ones master_sizes yields for a 7 GB
 * root on an 8 GB disk. The program is run as a child process and judged by its exit status and
 * output.
 */
#include "backend/master_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "backend/corvelle.hpp"
#include "data.hpp"
#include "support/recording_guest.hpp"
#include "support/recording_logger.hpp"
#include "support/run_program.hpp"

namespace hotspot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingGuest;
using testing::RecordingLogger;

// The root size is the plain decimal value, while the disk size is raised to a power of two, which
// QEMU requires of SD card images: 8 GB is 8000000000 bytes and becomes 2^33 = 8589934592.
TEST(MasterImage, SizesAreWholeDecimalGigabytesAndTheDiskFitsTheEmulator) {
    struct Case {
        std::string root, size;
        std::uint64_t root_bytes, disk_bytes;
        std::string error;
    };
    // An empty error marks a case that must succeed; otherwise the byte counts are unused zeros.
    // The 9 GB root fails even against the raised disk size, as 9000000000 exceeds 8589934592.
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
            // ThrowsMessage given a plain string compares the whole message, so the rejected text
            // must be quoted back exactly as entered.
            EXPECT_THAT([&] { master_sizes(c.root, c.size); },
                        ::testing::ThrowsMessage<std::invalid_argument>(c.error))
                << c.root << "/" << c.size;
        }
    }
    // regex_match must cover the entire name, and the date is checked by shape only, so the result
    // does not depend on the day of the run.
    EXPECT_TRUE(std::regex_match(default_master_name(),
                                 std::regex(R"(hotspot-master_\d{4}-\d{2}-\d{2}\.img)")));
}

TEST(MasterImage, SecondBootPreparesThePackageToolsThenRunsTheBundleWithDefaults) {
    RecordingGuest guest;
    RecordingLogger logger;
    run_for_image(guest, &logger, 7000000000, 8589934592);

    const auto commands = guest.targets("exec");
    // Fatal on purpose: the slice of ten and the indexes 10 and 11 below would run past the end of
    // a shorter list. Further commands may follow.
    ASSERT_GE(commands.size(), 12U);
    const std::vector<std::string> preparation(commands.begin(), commands.begin() + 10);
    // ElementsAre fixes the order as well as the text. The package source and the clock come
    // before the update, since apt rejects release files that seem to lie in the future, and
    // /etc/ansible is created before hosts is copied into it.
    EXPECT_THAT(
        preparation,
        ElementsAre("echo 'deb " + settings().package_mirror +
                        "/raspbian/raspbian/ buster main contrib non-free rpi' | sudo tee "
                        "/etc/apt/sources.list",
                    "sudo rm /etc/apt/sources.list.d/raspi.list",
                    "sudo timedatectl --adjust-system-clock set-ntp 1",
                    "sudo rm -rf /var/lib/apt/lists/*",
                    "sudo apt-get update -y -o Acquire::BrokenProxy::=true",
                    "sudo apt-get install -y ansible", "sudo mkdir --mode 0755 -p /etc/ansible",
                    "sudo cp /var/lib/ansible/local/hosts /etc/ansible/hosts",
                    "sudo mkdir --mode 0755 -p /etc/ansible/facts.d",
                    "sudo mkdir --mode 0755 -p /var/www/home/"));
    // The tasks are listed first and then run, both with the same three tags in the same order.
    EXPECT_EQ(commands[10], list_tasks_command({"master", "rename", "setup"}));
    EXPECT_EQ(commands[11], run_playbook_command({"master", "rename", "setup"}));

    // Parsing the file put on the guest makes the checks independent of spacing and key order, yet
    // strict on type: a size written as a string would not equal the number.
    const auto extra_vars = nlohmann::ordered_json::parse(*guest.file(EXTRA_VARS_PATH));
    EXPECT_EQ(extra_vars["project_name"], "default");
    EXPECT_EQ(extra_vars["timezone"], "UTC");
    EXPECT_EQ(extra_vars["language"], "en");
    EXPECT_EQ(extra_vars["language_name"], "English");
    EXPECT_EQ(extra_vars["root_partition_size"], 7000000000);
    EXPECT_EQ(extra_vars["disk_size"], 8589934592);
    EXPECT_EQ(extra_vars["wikifundi_languages"], nlohmann::json({"en", "fr", "es"}));
    EXPECT_EQ(extra_vars["aflatoun_languages"], nlohmann::json({"en", "fr"}));
    EXPECT_EQ(extra_vars["kalite_languages"], nlohmann::json({"en", "fr", "es"}));
    // No packages must appear as an empty array; null would not compare equal.
    EXPECT_EQ(extra_vars["packages"], nlohmann::json::array());
    for (const char* on : {"edupi", "nomad", "mathews", "africatik"}) {
        EXPECT_EQ(extra_vars[on], true) << on;
    }
    EXPECT_EQ(extra_vars["edupi_has_resources"], false);
    EXPECT_EQ(extra_vars["admin_account"], "admin");
    // The key has to be absent altogether, not merely empty.
    EXPECT_FALSE(extra_vars.contains("wpa_pass"));
}

TEST(MasterImage, AFailingGuestCommandStopsTheSecondBoot) {
    RecordingGuest guest;
    // The update is the fifth of the ten preparation commands, so the install and the steps after
    // it are still to come when it fails.
    guest.fail_on = "apt-get update";
    RecordingLogger logger;
    EXPECT_THROW(run_for_image(guest, &logger, 7000000000, 8589934592), QemuException);
    // The guest records the failing command too, so finding it last shows that nothing was
    // executed after it.
    EXPECT_THAT(guest.targets("exec").back(), HasSubstr("apt-get update"));
    EXPECT_TRUE(guest.targets("put_file").empty());  // the bundle never ran
}

TEST(MasterImageTool, SizeErrorsEndWithStatusOneBeforeAnyDownload) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--root", "6"}, "Erroneous size option: root partition must be at least 7 GB"},
        {{"--root", "9", "--size", "8"},
         "Erroneous size option: root partition must be smaller than disk size"},
        {{"--size", "big"}, "Erroneous size option: not a whole number of GB: 'big'"},
    };
    // Two of the cases give a single option, so the other takes its default and the error must
    // still concern the one given. These messages are expected on standard output, with the
    // program's own prefix before the text thrown by master_sizes.
    for (const auto& [options, message] : cases) {
        std::vector<std::string> args = {HOTSPOT_EXECUTABLE, "image"};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = testing::run_program(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr(message));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Retrieving raspbian image file")));
    }
    // Asking for help is a success, unlike the size errors, and exits with status 0.
    const auto help = testing::run_program({HOTSPOT_EXECUTABLE, "image", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Quarn Hotspot master image creator", "root partition size (GB)",
                             "Image (SD card) size (GB)", "Folder to create files in",
                             "RAM to be used by QEMU", "Master image filename (inside --build)"}) {
        EXPECT_THAT(help.out, HasSubstr(text));
    }
}

}  // namespace
}  // namespace hotspot
