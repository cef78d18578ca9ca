#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The host's removable disks that can take an image, for the window's SD-card
// chooser. One query per host platform, chosen by the platform name.
namespace hotspot::sd_card_info {

using FieldValue = std::variant<std::string, std::uint64_t, bool>;
// One disk, field name to value; the fields depend on the host.
using DeviceRecord = std::map<std::string, FieldValue>;

// The window shows every column as text.
enum class ColumnType { text };

struct Information {
    std::string name;
    ColumnType type = ColumnType::text;
};

// The columns of the chooser's list for this host, in order; the first
// `visible_informations` are shown, the others ride along unseen.
const std::vector<Information>& informations();
inline constexpr int visible_informations = 3;

// Positions of the "device" and "size" entries in informations().
std::size_t get_device_index();
std::size_t get_size_index();

// Queries the host afresh and returns its removable disks in the order it
// reported them. Failures (bus, command, unreadable output) are thrown.
std::vector<DeviceRecord> get_iterator();

// A field as the chooser shows it.
std::string field_text(const FieldValue& value);

// ---- Linux: UDisks2 over D-Bus ----

// A D-Bus property value. Byte arrays and object paths arrive as strings;
// container values other than byte arrays are not kept (monostate).
using PropertyValue =
    std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, bool, double>;
using Properties = std::map<std::string, PropertyValue>;
using Interfaces = std::map<std::string, Properties>;
// What the object manager lists: object paths with their interfaces, in the
// order of the reply.
using ManagedObjects = std::vector<std::pair<std::string, Interfaces>>;

// Where the UDisks2 query connects: the system bus when unset, otherwise the
// bus at that address (tests run their own). Returns the previous address.
std::optional<std::string> set_bus_address(std::optional<std::string> address);

// One GetManagedObjects call to the UDisks2 object manager on `bus_address`
// (the system bus when unset).
ManagedObjects get_managed_objects(const std::optional<std::string>& bus_address);

// Pings the UDisks2 service on `bus_address` (the system bus when unset),
// which starts it when the bus knows how; throws std::runtime_error saying
// why it does not answer within a few seconds.
void ping_udisks(const std::optional<std::string>& bus_address);

// Nothing when UDisks2 answers a ping on the bus the disk listing uses;
// otherwise why not.
std::optional<std::string> udisks_unreachable();

// Records for the blocks that carry no recognised content and belong to a drive.
std::vector<DeviceRecord> linux_block_records(const ManagedObjects& objects);
// Fills in each record's drive fields from a listing of the drives.
void add_drive_fields(std::vector<DeviceRecord>& records, const ManagedObjects& objects);
// The records of removable drives that hold a medium.
std::vector<DeviceRecord> removable_linux_devices(std::vector<DeviceRecord> records);

// ---- macOS: diskutil property lists ----

// Whole disks ("disk2", not "disk2s1") of `diskutil list -plist`, in order.
std::vector<std::string> whole_disk_names(std::string_view list_plist);
// The record of `diskutil info -plist DISK`; nothing when a key is missing.
std::optional<DeviceRecord> darwin_device_record(std::string_view info_plist);
// Removable, holding a medium, and not an attached disk image.
bool keep_darwin_device(const DeviceRecord& record);

// ---- Windows: wmic diskdrive table ----

// A column of the table: its name and the character range under it.
struct WmicColumn {
    std::string name;
    std::size_t start = 0;
    std::size_t end = 0;
};

std::vector<WmicColumn> wmic_columns(std::string_view header);
// The characters of `line` in the column's range, surrounding blanks stripped.
std::string extract_field(const WmicColumn& column, std::string_view line);
// The disks of a `wmic diskdrive` output that are not internal and have a size.
std::vector<DeviceRecord> windows_devices(std::string_view wmic_output);

}  // namespace hotspot::sd_card_info
