/*
 * Turns what the host reports about its disks into records keyed by field name, and keeps those
 * that can be offered as a target. On Linux the block records come first, the drive fields are
 * joined to them by object path, and only then can the filter judge them, so that order is fixed.
 * On macOS one diskutil listing names the disks and a further call describes each; on Windows a
 * single wmic table is cut up by the positions of its header words. The bus address is the only
 * changeable state kept between calls.
 */
#include "host/sd_card/sd_card_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "process/process.hpp"
#include "process/subprocess.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"

namespace hotspot::sd_card_info {
namespace {

std::vector<Information> columns(std::initializer_list<const char*> names) {
    std::vector<Information> table;
    for (const char* name : names) {
        table.push_back({name, ColumnType::text});
    }
    return table;
}

// A name that is not in the table gives the table's size, one past the last valid index. "device"
// and "size" are in all three tables, so the two public callers get a real position: 0 and 6 on
// Linux, 7 and 6 on macOS, 5 and 7 on Windows.
std::size_t index_of(const std::string& name) {
    const auto& table = informations();
    const auto found = std::find_if(table.begin(), table.end(),
                                    [&](const Information& entry) { return entry.name == name; });
    return static_cast<std::size_t>(found - table.begin());
}

// The whole standard output of a host tool, one "\n" after each line; a
// non-zero exit is an error, as an unreadable answer would be. The chooser's
// query takes no logger: the call goes to no log.
std::string tool_output(const Command& cmd) {
    SubprocessOptions options;
    options.stdout_mode = Output::capture;
    // Error text goes to this program's own standard error, so it cannot end up inside the
    // property list or table being parsed.
    options.stderr_mode = Output::inherit;
    options.startup = startup_info_args();
    Subprocess child = start_logged(cmd, options, nullptr);
    std::string output;
    // Reading comes before wait(): a child whose output pipe is full would block and never exit.
    child.read_lines([&](Subprocess::Stream, const std::string& line) {
        output += line;
        output += '\n';
    });
    if (child.wait() != 0) {
        throw CheckCallException(fmt::format("Process {} failed", list_form(cmd)));
    }
    return output;
}

// Returns a reference to the one stored address, so set_bus_address() can swap it in place. No
// lock guards it.
std::optional<std::string>& bus_address() {
    static std::optional<std::string> address;
    return address;
}

std::vector<DeviceRecord> linux_devices() {
    // Blocks and drives come from two listings, as a disk may appear between them.
    std::vector<DeviceRecord> records = linux_block_records(get_managed_objects(bus_address()));
    add_drive_fields(records, get_managed_objects(bus_address()));
    return removable_linux_devices(std::move(records));
}

std::vector<DeviceRecord> darwin_devices() {
    std::vector<DeviceRecord> records;
    // A failing diskutil call throws and ends the whole query, while an incomplete answer skips
    // just its own disk.
    for (const auto& name : whole_disk_names(tool_output({"diskutil", "list", "-plist"}))) {
        auto record = darwin_device_record(tool_output({"diskutil", "info", "-plist", name}));
        if (!record) {
            // Nothing to offer without all its facts; the other disks still are.
            std::fputs(fmt::format("Skipping {}: incomplete diskutil information\n", name).c_str(),
                       stdout);
            continue;
        }
        if (keep_darwin_device(*record)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

// ---- Properties of UDisks2 objects ----

const Properties& interface_of(const Interfaces& interfaces, const std::string& name) {
    // Static because a reference to it is returned. Callers can look up properties of an absent
    // interface and simply find none.
    static const Properties none;
    const auto found = interfaces.find(name);
    return found == interfaces.end() ? none : found->second;
}

template <typename T>
const T* property(const Properties& properties, const std::string& name) {
    // Null covers both a missing property and one of another type, including the monostate kept
    // for unread containers.
    const auto found = properties.find(name);
    return found == properties.end() ? nullptr : std::get_if<T>(&found->second);
}

template <typename T>
const T& required(const Properties& properties, const std::string& name,
                  const std::string& object_path) {
    // For fields a record cannot do without: where property() gives null, this throws with the
    // object's path and the property's name. The reference points into `properties` and lives as
    // long as that map entry.
    const T* value = property<T>(properties, name);
    if (value == nullptr) {
        throw std::runtime_error(
            fmt::format("UDisks2 object {} lacks a readable {}", object_path, name));
    }
    return *value;
}

const std::string block_interface = "org.freedesktop.UDisks2.Block";
const std::string drive_interface = "org.freedesktop.UDisks2.Drive";

// Characters (code points) are what the table's columns are measured in; a
// model name such as "Générique" must not shift the columns after it.
std::vector<std::size_t> char_offsets(std::string_view line) {
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // UTF-8 continuation bytes look like 10xxxxxx, so every other byte starts a character.
        // "Gé" takes three bytes and yields the offsets 0, 1 and 3.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            offsets.push_back(i);
        }
    }
    // The closing offset gives n characters n + 1 entries, so the end of the last one can be
    // looked up like any other. An empty line yields just 0.
    offsets.push_back(line.size());
    return offsets;
}

}  // namespace

// The names must equal the keys that the record builders write. The Linux and Windows records here
// fill every column of their table; the Linux ones also carry "key", "drive_key" and
// "drive_removable", which are no columns. The tables are static, so the returned reference stays
// valid.
const std::vector<Information>& informations() {
    static const std::vector<Information> linux_table = columns(
        {"device", "formatted_size", "drive_id", "id_label", "id", "drive_connection_bus", "size"});
    static const std::vector<Information> darwin_table =
        columns({"device_identifier", "formatted_size", "io_registry_entry_name", "media_name",
                 "volume_name", "removable", "size", "device", "bus_protocol", "media_type"});
    static const std::vector<Information> win32_table =
        columns({"name", "formatted_size", "caption", "description", "media_type", "device",
                 "model", "size"});
    switch (platform()) {
        case Platform::on_linux:
            return linux_table;
        case Platform::on_darwin:
            return darwin_table;
        case Platform::on_win32:
            break;
    }
    return win32_table;
}

std::size_t get_device_index() {
    return index_of("device");
}

std::size_t get_size_index() {
    return index_of("size");
}

std::vector<DeviceRecord> get_iterator() {
    switch (platform()) {
        case Platform::on_linux:
            return linux_devices();
        case Platform::on_darwin:
            return darwin_devices();
        case Platform::on_win32:
            break;
    }
    return windows_devices(tool_output({"wmic", "diskdrive"}));
}

std::string field_text(const FieldValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
        return std::to_string(*number);
    }
    // Only bool is left of the three alternatives, so this get cannot throw for a value that holds
    // one.
    return std::get<bool>(value) ? "true" : "false";
}

std::optional<std::string> udisks_unreachable() {
    try {
        // Only std::runtime_error becomes an answer; running out of memory still travels up as
        // std::bad_alloc.
        ping_udisks(bus_address());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::nullopt;
}

std::optional<std::string> set_bus_address(std::optional<std::string> address) {
    // After the swap the parameter holds the previous address, which the caller can pass back
    // later to restore it.
    std::swap(bus_address(), address);
    return address;
}

std::vector<DeviceRecord> linux_block_records(const ManagedObjects& objects) {
    std::vector<DeviceRecord> records;
    for (const auto& [path, interfaces] : objects) {
        const Properties& block = interface_of(interfaces, block_interface);
        // A block with a recognised content (a file system straight on the
        // disk, say) or without a drive (a loop device) is not offered.
        const auto* usage = property<std::string>(block, "IdUsage");
        const auto* drive = property<std::string>(block, "Drive");
        // Objects without a Block interface, such as the drives themselves, also leave here, as
        // their `usage` is null. A drive of "/" is how UDisks2 writes "no drive".
        if (usage == nullptr || !usage->empty() || drive == nullptr || *drive == "/") {
            continue;
        }
        // UDisks2 sends the device path as a byte array with its closing NUL, which the string
        // keeps as a character. Without the erase, "/dev/sdb" would have nine characters and not
        // equal the plain path.
        std::string device = to_valid_utf8(required<std::string>(block, "PreferredDevice", path));
        std::erase(device, '\0');
        const std::uint64_t size = required<std::uint64_t>(block, "Size", path);
        records.push_back({
            {"key", path},
            {"device", device},
            {"size", size},
            {"formatted_size", human_readable_size(static_cast<double>(size), false)},
            {"id_label", required<std::string>(block, "IdLabel", path)},
            {"drive_key", *drive},
            {"id", required<std::string>(block, "Id", path)},
        });
    }
    return records;
}

void add_drive_fields(std::vector<DeviceRecord>& records, const ManagedObjects& objects) {
    for (const auto& [path, interfaces] : objects) {
        const Properties& drive = interface_of(interfaces, drive_interface);
        // Blocks and other objects have no Drive interface and nothing to add.
        if (drive.empty()) {
            continue;
        }
        // All records are searched, as several blocks can name the same drive. A record whose
        // drive is not in this listing keeps no drive fields, which removable_linux_devices()
        // takes into account.
        for (auto& record : records) {
            if (std::get<std::string>(record.at("drive_key")) != path) {
                continue;
            }
            record["drive_removable"] = required<bool>(drive, "Removable", path);
            record["drive_id"] = required<std::string>(drive, "Id", path);
            record["drive_connection_bus"] = required<std::string>(drive, "ConnectionBus", path);
        }
    }
}

std::vector<DeviceRecord> removable_linux_devices(std::vector<DeviceRecord> records) {
    std::erase_if(records, [](const DeviceRecord& record) {
        // A drive missing from the second listing counts as not removable.
        const auto removable = record.find("drive_removable");
        // The order of the tests matters: a missing field must be ruled out before it is read. A
        // size of 0 means a reader without a card.
        return removable == record.end() || !std::get<bool>(removable->second) ||
               std::get<std::uint64_t>(record.at("size")) == 0;
    });
    return records;
}

bool keep_darwin_device(const DeviceRecord& record) {
    // at() and get throw when a field is absent or of another type, so the record must be
    // complete; darwin_devices() skips incomplete ones before asking.
    return std::get<bool>(record.at("removable")) &&
           std::get<std::uint64_t>(record.at("size")) != 0 &&
           std::get<std::string>(record.at("bus_protocol")) != "Disk Image";
}

// `wmic diskdrive` prints a table padded with blanks, each column as wide as
// its longest value plus two, lines ending in "\r\r\n" (cut here):
//
//   Availability  BytesPerSector  Capabilities  ...  Caption                        ...
//                 512             {3, 4, 7}     ...  Generic- SD/MMC USB Device     ...
std::vector<WmicColumn> wmic_columns(std::string_view header) {
    // A column is a word with the blanks after it, so a name counts only when something follows
    // it. "Caption  Size  " gives Caption the range 0 to 9 and Size 9 to 15, each end excluded.
    static const std::regex column_pattern(R"((\w+\W+))");
    std::vector<WmicColumn> columns;
    const std::string text(header);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), column_pattern);
         it != std::sregex_iterator(); ++it) {
        // These are byte positions, while extract_field() counts characters; the two agree as long
        // as the header is plain ASCII.
        const auto start = static_cast<std::size_t>(it->position(0));
        columns.push_back({std::string(trim(it->str(0))), start, start + it->str(0).size()});
    }
    return columns;
}

std::string extract_field(const WmicColumn& column, std::string_view line) {
    const auto offsets = char_offsets(line);
    const std::size_t chars = offsets.size() - 1;
    // Both ends are clamped to the line, so a short row is no error. For the range 9 to 15, a line
    // of 12 characters gives its last three, and one of 5 gives an empty field.
    const std::size_t start = std::min(column.start, chars);
    const std::size_t end = std::min(std::max(column.end, start), chars);
    return std::string(trim(line.substr(offsets[start], offsets[end] - offsets[start])));
}

std::vector<DeviceRecord> windows_devices(std::string_view wmic_output) {
    const std::vector<std::string> lines = split_lines(wmic_output);
    if (lines.empty()) {
        throw std::runtime_error("wmic printed no disk table");
    }
    const std::vector<WmicColumn> columns = wmic_columns(lines.front());
    // Names are compared whole, so "SystemName" is not taken for "Name". The reference points into
    // `columns`, which does not change afterwards.
    const auto column = [&](const std::string& name) -> const WmicColumn& {
        const auto found = std::find_if(columns.begin(), columns.end(),
                                        [&](const WmicColumn& c) { return c.name == name; });
        if (found == columns.end()) {
            throw std::runtime_error("wmic printed no column " + name);
        }
        return *found;
    };
    // All columns are looked up before any row is read, so a missing one raises even when the
    // table lists no disks.
    const WmicColumn& caption = column("Caption");
    const WmicColumn& description = column("Description");
    const WmicColumn& device_id = column("DeviceID");
    const WmicColumn& media_type = column("MediaType");
    const WmicColumn& model = column("Model");
    const WmicColumn& name = column("Name");
    const WmicColumn& size = column("Size");

    std::vector<DeviceRecord> records;
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        if (line->empty()) {
            continue;
        }
        // Unlike the Linux records, the size stays text here, and an empty one marks a drive
        // without a medium.
        const std::string size_text = extract_field(size, *line);
        DeviceRecord record = {
            {"caption", extract_field(caption, *line)},
            {"description", extract_field(description, *line)},
            {"device", extract_field(device_id, *line)},
            {"media_type", extract_field(media_type, *line)},
            {"model", extract_field(model, *line)},
            {"name", extract_field(name, *line)},
            {"size", size_text},
            {"formatted_size", human_readable_size(std::string_view(size_text), false)},
        };
        // Internal disks are never offered; any other medium is, removable or not.
        if (std::get<std::string>(record["media_type"]) != "Fixed hard disk media" &&
            !size_text.empty()) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace hotspot::sd_card_info
