#include "host/sd_card/sd_card_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "process/subprocess.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "support/standin_calls.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"

namespace hotspot::sd_card_info {
namespace {

using hotspot::testing::ScopedEnv;
using hotspot::testing::ScopedOverride;
using hotspot::testing::ScratchFolder;
using hotspot::testing::StandinCalls;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Kept as std::string rather than as bare literals so that the tests can append file names with +.
const std::string kFixtures = HOTSPOT_TEST_FIXTURES;
const std::string kStandins = HOTSPOT_TEST_STANDINS;

// A file that cannot be opened gives an empty list instead of an error, so a call log that was not
// written shows up as a mismatch in the comparison. A last line without a newline still counts as
// a line.
std::vector<std::string> file_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A size as the chooser shows it, in decimal units.
std::string decimal(std::uint64_t size) {
    // The cast loses nothing for the sizes used here: the largest, 1000169372160, is far below
    // 2^53, up to which a double holds every integer exactly.
    return human_readable_size(static_cast<double>(size), false);
}

// The index getters have to agree with the order of the columns. In the darwin table "device" is
// entry 7 and "size" entry 6, counted from zero; in the win32 table they are 5 and 7. A column
// inserted before either of them moves its index too.
TEST(SdCardInfoTest, ColumnTablesPerHost) {
    struct Case {
        const char* host;
        std::vector<std::string> names;
        std::size_t device_index;
        std::size_t size_index;
    };
    const std::vector<Case> cases = {
        {"linux",
         {"device", "formatted_size", "drive_id", "id_label", "id", "drive_connection_bus", "size"},
         0,
         6},
        {"darwin",
         {"device_identifier", "formatted_size", "io_registry_entry_name", "media_name",
          "volume_name", "removable", "size", "device", "bus_protocol", "media_type"},
         7,
         6},
        {"win32",
         {"name", "formatted_size", "caption", "description", "media_type", "device", "model",
          "size"},
         5,
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Scoped to one iteration, so that the column table and both indexes below are read under
        // the same host.
        const ScopedOverride host(set_platform, platform_from_name(c.host));
        std::vector<std::string> names;
        for (const auto& entry : informations()) {
            names.push_back(entry.name);
            EXPECT_EQ(entry.type, ColumnType::text);
        }
        // Order is compared as well as content, since the two indexes are positions in this very
        // list.
        EXPECT_THAT(names, ElementsAreArray(c.names));
        EXPECT_EQ(get_device_index(), c.device_index);
        EXPECT_EQ(get_size_index(), c.size_index);
    }
    EXPECT_EQ(visible_informations, 3);
}

// A private message bus with the stand-in UDisks2 service on it; the query
// is pointed at it instead of the system bus.
class LinuxSdCardInfoTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown, which copes
    // with a bus or service that was never started because resetting an empty optional does
    // nothing.
    void SetUp() override {
        SubprocessOptions options;
        options.stderr_mode = Output::discard;  // its warnings about fd limits
        // --nofork keeps the daemon a direct child, so that the Subprocess object holds the real
        // bus and not a parent that has already exited. --print-address=1 writes the bus address
        // to standard output, where the next step reads it.
        bus_.emplace(Command{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, options);
        // Waiting for this line also makes sure that the bus has started before anything tries to
        // connect; the time limit keeps a daemon that prints nothing from hanging the test.
        const auto address = bus_->read_line(20s);
        ASSERT_TRUE(address) << "dbus-daemon did not start";
        address_ = *address;
        bus_address_.emplace(set_bus_address, address_);
    }
    void TearDown() override {
        // The service goes first because it is a client of the bus: in the other order it would
        // lose its connection while still running.
        service_.reset();
        bus_.reset();
    }

    // Tests call this themselves, so that they can also look at a bus without the service. An
    // ASSERT only leaves the function it stands in, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise the test would carry on without a service.
    void start_service(const std::string& objects) {
        service_.emplace(Command{kStandins + "/udisks2_object_manager.py", address_, objects,
                                 scratch_ / "calls"});
        // The script prints "ready" when queries may begin. On a timeout the optional is empty,
        // which does not equal "ready", so that case fails here as well.
        const auto ready = service_->read_line(20s);
        ASSERT_EQ(ready, "ready") << "the stand-in UDisks2 service did not start";
    }

    // Declared before the processes and therefore destroyed after them: the service is given a
    // path in this folder for its call log.
    ScratchFolder scratch_;
    std::optional<Subprocess> bus_;
    std::optional<Subprocess> service_;
    std::string address_;

  private:
    // Takes effect when the fixture is constructed, so the host already counts as Linux when SetUp
    // runs.
    ScopedOverride<Platform> platform_{set_platform, Platform::on_linux};
    // Optional because the address is known only once the daemon has printed it. TearDown leaves
    // it alone, so the query points at the private bus until the fixture itself is destroyed.
    std::optional<ScopedOverride<std::optional<std::string>>> bus_address_;
};

TEST_F(LinuxSdCardInfoTest, ListsRemovableDrivesWithAMediumAndNoFileSystemOnTheWholeDisk) {
    ASSERT_NO_FATAL_FAILURE(start_service(kFixtures + "/udisks2/managed_objects.json"));

    // Left out: the internal disk, its partition, the loop device, the stick
    // formatted without a partition table, the empty card reader and the
    // block whose drive is not listed.
    const std::string drives = "/org/freedesktop/UDisks2/drives/";
    // Size is a 64-bit number here while the wmic records hold it as text. The values are
    // variants, which are equal only if they hold the same type, so the expected size is spelled
    // as std::uint64_t.
    EXPECT_THAT(
        get_iterator(),
        ElementsAre(DeviceRecord{{"key", "/org/freedesktop/UDisks2/block_devices/sdb"},
                                 {"device", "/dev/sdb"},
                                 {"size", std::uint64_t{15931539456}},
                                 {"formatted_size", decimal(15931539456)},
                                 {"id_label", ""},
                                 {"drive_key", drives + "Generic_STORAGE_DEVICE_000000000819"},
                                 {"id", "by-id-usb-Generic_STORAGE_DEVICE_000000000819-0:0"},
                                 {"drive_removable", true},
                                 {"drive_id", "Generic-STORAGE-DEVICE-000000000819"},
                                 {"drive_connection_bus", "usb"}},
                    DeviceRecord{{"key", "/org/freedesktop/UDisks2/block_devices/mmcblk0"},
                                 {"device", "/dev/mmcblk0"},
                                 {"size", std::uint64_t{63864569856}},
                                 {"formatted_size", decimal(63864569856)},
                                 {"id_label", ""},
                                 {"drive_key", drives + "SD64G_0x1d2c3b4a"},
                                 {"id", "by-id-mmc-SD64G_0x1d2c3b4a"},
                                 {"drive_removable", true},
                                 {"drive_id", "SD64G-0x1d2c3b4a"},
                                 {"drive_connection_bus", "sdio"}}));
    // Blocks and drives each come from a listing of their own.
    EXPECT_THAT(file_lines(scratch_ / "calls"),
                ElementsAre("GetManagedObjects", "GetManagedObjects"));
}

// SetUp has started the bus but nothing has joined it, so the connection works and the query
// itself fails. An empty list would be wrong here, as it would look like a host without cards.
TEST_F(LinuxSdCardInfoTest, NoServiceOnTheBusIsAnError) {
    // The matcher needs something it can call, hence the lambda; a direct call would throw before
    // the matcher saw it.
    EXPECT_THAT([] { get_iterator(); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("UDisks2")));
}

// An empty optional means that the service answers, a filled one carries the reason why not. Both
// results are taken on the same bus, so the service is the only thing that changes between them.
TEST_F(LinuxSdCardInfoTest, TheServiceAnswersAPingOnlyWhenItIsOnTheBus) {
    const auto absent = udisks_unreachable();
    ASSERT_TRUE(absent);
    EXPECT_THAT(*absent, HasSubstr("UDisks2 does not answer"));
    EXPECT_THAT(*absent, HasSubstr("org.freedesktop.UDisks2"));
    ASSERT_NO_FATAL_FAILURE(start_service(kFixtures + "/udisks2/managed_objects.json"));
    EXPECT_EQ(udisks_unreachable(), std::nullopt);
}

TEST_F(LinuxSdCardInfoTest, NoRemovableDiskGivesAnEmptyList) {
    scratch_.write("objects.json", R"([
      ["/org/freedesktop/UDisks2/block_devices/sda", {"org.freedesktop.UDisks2.Block": {
        "PreferredDevice": ["ay", "/dev/sda\u0000"], "Size": ["t", 500107862016],
        "IdUsage": ["s", ""], "IdLabel": ["s", ""], "Id": ["s", "by-id-ata-disk"],
        "Drive": ["o", "/org/freedesktop/UDisks2/drives/disk"]}}],
      ["/org/freedesktop/UDisks2/drives/disk", {"org.freedesktop.UDisks2.Drive": {
        "Removable": ["b", false], "Id": ["s", "disk"], "ConnectionBus": ["s", ""]}}]
    ])");
    ASSERT_NO_FATAL_FAILURE(start_service(scratch_ / "objects.json"));
    // A service that answers but has nothing to offer is a normal result, unlike the missing
    // service above, which throws.
    EXPECT_THAT(get_iterator(), IsEmpty());
}

// Stand-in diskutil and wmic first in PATH, recording their command lines.
class HostToolSdCardInfoTest : public ::testing::Test {
  protected:
    ScratchFolder scratch_;
    ScopedEnv path_{"PATH", kStandins + "/sd_card:" + std::getenv("PATH")};
    StandinCalls calls_;
};

// Builds the expected record for one disk. The device path and the formatted size follow from the
// arguments, as in "disk2" giving "/dev/disk2"; removable and volume_name are fixed because both
// expected disks share them.
DeviceRecord mac_disk(const std::string& id, const std::string& bus, const std::string& entry,
                      const std::string& media, std::uint64_t size, const std::string& media_type) {
    return {{"bus_protocol", bus},
            {"device_identifier", id},
            {"device", "/dev/" + id},
            {"io_registry_entry_name", entry},
            {"media_name", media},
            {"media_type", media_type},
            {"removable", true},
            {"size", size},
            {"formatted_size", decimal(size)},
            {"volume_name", ""}};
}

TEST_F(HostToolSdCardInfoTest, MacListsRemovableWholeDisksThatAreNotImages) {
    const ScopedOverride host(set_platform, Platform::on_darwin);
    ScopedEnv fixtures("DISKUTIL_FIXTURES", kFixtures + "/diskutil");

    // disk0 and disk1 are internal, disk3 is a mounted disk image, disk4 an
    // empty card reader, and disk5's answer lacks MediaName.
    EXPECT_THAT(get_iterator(), ElementsAre(mac_disk("disk2", "USB", "SD Card Reader Media",
                                                     "SD Card Reader", 31914983424, "Generic"),
                                            mac_disk("disk6", "Secure Digital", "SDXC Reader Media",
                                                     "SDXC Reader", 63864569856, "SDXC")));
    // Whether a disk is offered can be told only from its own info answer, so all seven disks are
    // asked about, in listing order, although two are kept. One unusable answer, that of disk5,
    // drops that disk and does not stop the loop.
    EXPECT_THAT(calls_.lines(),
                ElementsAre("diskutil\tlist\t-plist", "diskutil\tinfo\t-plist\tdisk0",
                            "diskutil\tinfo\t-plist\tdisk1", "diskutil\tinfo\t-plist\tdisk2",
                            "diskutil\tinfo\t-plist\tdisk3", "diskutil\tinfo\t-plist\tdisk4",
                            "diskutil\tinfo\t-plist\tdisk5", "diskutil\tinfo\t-plist\tdisk6"));
}

TEST_F(HostToolSdCardInfoTest, MacFailingOrUnreadableDiskutilIsAnError) {
    const ScopedOverride host(set_platform, Platform::on_darwin);
    // The listing names disks that this folder has no information for.
    std::filesystem::copy_file(kFixtures + "/diskutil/list.plist", scratch_ / "list.plist");
    ScopedEnv fixtures("DISKUTIL_FIXTURES", scratch_.path().string());
    EXPECT_THROW(get_iterator(), CheckCallException);

    // Replaces the listing with text that is not a plist. The command now succeeds, so it is the
    // parsing that has to throw.
    scratch_.write("list.plist", "AllDisks: disk0\n");
    EXPECT_THROW(get_iterator(), std::runtime_error);
}

// The external hard disk is kept although its media type is not "Removable Media". The size stays
// the text that wmic printed, and only formatted_size is worked out from it as a number.
TEST_F(HostToolSdCardInfoTest, WindowsOffersEveryDiskButInternalOnesAndEmptyReaders) {
    const ScopedOverride host(set_platform, Platform::on_win32);
    ScopedEnv output("WMIC_OUTPUT", kFixtures + "/wmic/diskdrive.txt");

    // PHYSICALDRIVE0 is the internal disk, PHYSICALDRIVE2 a reader without a card.
    EXPECT_THAT(get_iterator(),
                ElementsAre(DeviceRecord{{"caption", "Lecteur de carte SD Générique USB Device"},
                                         {"description", "Disk drive"},
                                         {"device", R"(\\.\PHYSICALDRIVE1)"},
                                         {"media_type", "Removable Media"},
                                         {"model", "Lecteur de carte SD Générique USB Device"},
                                         {"name", R"(\\.\PHYSICALDRIVE1)"},
                                         {"size", "15929096704"},
                                         {"formatted_size", decimal(15929096704)}},
                            DeviceRecord{{"caption", "WD Elements 25A2 USB Device"},
                                         {"description", "Disk drive"},
                                         {"device", R"(\\.\PHYSICALDRIVE3)"},
                                         {"media_type", "External hard disk media"},
                                         {"model", "WD Elements 25A2 USB Device"},
                                         {"name", R"(\\.\PHYSICALDRIVE3)"},
                                         {"size", "1000169372160"},
                                         {"formatted_size", decimal(1000169372160)}}));
    // A single run covers all disks, since the table has a row for each; no per-disk query follows
    // as it does with diskutil.
    EXPECT_THAT(calls_.lines(), ElementsAre("wmic\tdiskdrive"));
}

TEST(WmicTableTest, FieldsAreCutByCharacterRanges) {
    // A column runs from the first letter of its title to the first letter of the next, padding
    // included: "Caption" and four spaces take 0 to 10, so DeviceID starts at 11 and ends before
    // 11 + 8 + 4 = 23.
    const auto columns = wmic_columns("Caption    DeviceID    Size  ");
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[1].name, "DeviceID");
    EXPECT_EQ(columns[1].start, 11u);
    EXPECT_EQ(columns[1].end, 23u);

    struct Case {
        std::string line;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        // Five two-byte characters: counted in bytes, the ranges would cut "PHYSDRIVE1".
        {"ééééé      PHYSDRIVE1  8     ", {"ééééé", "PHYSDRIVE1", "8"}},
        {"Disk       PHYS2     ", {"Disk", "PHYS2", ""}},  // shorter than the last range
        {"Disk       PH", {"Disk", "PH", ""}},
        {"", {"", "", ""}},
    };
    // In the first case the drive name starts at character 11 but at byte 16, so a cut at bytes 11
    // to 23 would give only "PHYSDRI". A range that runs past the end of the line is shortened,
    // and one that starts past it gives an empty field; padding is trimmed in each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> fields;
        fields.reserve(columns.size());
        for (const auto& column : columns) {
            fields.push_back(extract_field(column, c.line));
        }
        EXPECT_THAT(fields, ElementsAreArray(c.fields));
    }
}

TEST(WmicTableTest, NotSizeTextFormatsAsNaNAndMissingColumnsAreErrors) {
    const std::string header = "Caption  Description  DeviceID  MediaType  Model  Name  Size  \r\n";
    // The row is padded to the header's ranges, so "12x" falls into Size. A size that is not a
    // number keeps the disk in the list and shows as "NaN".
    const auto records = windows_devices(
        header + "Card     Disk drive   PD9       Removable  M      N     12x   \r\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::get<std::string>(records[0].at("formatted_size")), "NaN");

    // This header has no DeviceID or Size column, among others, so no usable record could be
    // built; the whole table is refused instead of giving half-filled rows.
    EXPECT_THROW(windows_devices("Caption  Name  \r\nCard     N     \r\n"), std::runtime_error);
}

}  // namespace
}  // namespace hotspot::sd_card_info
