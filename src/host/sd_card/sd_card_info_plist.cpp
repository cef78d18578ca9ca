/*
 * Parses the text of two diskutil commands with libplist. whole_disk_names picks the disk
 * identifiers out of a listing, and darwin_device_record turns the description of one disk into a
 * record. Both go through parse_plist, which throws unless the text is a property list with a
 * dictionary at its root.
 */
#include <plist/plist.h>

#include <memory>
#include <regex>
#include <stdexcept>

#include "host/sd_card/sd_card_info.hpp"
#include "util/humanize.hpp"

// The macOS disk listing, read from diskutil's property lists.
namespace hotspot::sd_card_info {
namespace {

using PlistPtr = std::unique_ptr<void, decltype(&plist_free)>;

// The returned pointer owns the whole tree. Nodes looked up in it are borrowed and must not be
// freed or used once it is gone.
PlistPtr parse_plist(std::string_view text) {
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        if (root != nullptr) {
            // No PlistPtr owns the tree yet, so a root of the wrong type is freed by hand before
            // the throw.
            plist_free(root);
        }
        throw std::runtime_error("diskutil printed no property list");
    }
    return {root, &plist_free};
}

// A missing key and a value that is not a string both give nothing; an empty string counts as a
// value.
std::optional<std::string> string_item(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return std::string(text, length);
}

}  // namespace

// `diskutil list -plist` names every disk and slice:
//
//   <dict>
//       <key>AllDisks</key>
//       <array>
//           <string>disk0</string>
//           <string>disk0s1</string>
//           ...
std::vector<std::string> whole_disk_names(std::string_view list_plist) {
    // regex_match must cover the whole text: "disk2" and "disk10" pass, while "disk2s1" fails on
    // the "s1" left over.
    static const std::regex whole_disk(R"(disk\d+)");
    const PlistPtr root = parse_plist(list_plist);
    plist_t all_disks = plist_dict_get_item(root.get(), "AllDisks");
    if (all_disks == nullptr || plist_get_node_type(all_disks) != PLIST_ARRAY) {
        throw std::runtime_error("diskutil listed no AllDisks");
    }
    std::vector<std::string> names;
    const std::uint32_t count = plist_array_get_size(all_disks);
    for (std::uint32_t i = 0; i < count; ++i) {
        plist_t node = plist_array_get_item(all_disks, i);
        if (plist_get_node_type(node) != PLIST_STRING) {
            continue;
        }
        std::uint64_t length = 0;
        const char* data = plist_get_string_ptr(node, &length);
        std::string text(data, length);
        if (std::regex_match(text, whole_disk)) {
            names.push_back(std::move(text));
        }
    }
    return names;
}

// `diskutil info -plist disk2` describes one disk:
//
//   <key>BusProtocol</key>          <string>USB</string>
//   <key>DeviceIdentifier</key>     <string>disk2</string>
//   <key>DeviceNode</key>           <string>/dev/disk2</string>
//   <key>IORegistryEntryName</key>  <string>SD Card Reader Media</string>
//   <key>Removable</key>            <true/>
//   <key>Size</key>                 <integer>31914983424</integer>
//   ...
std::optional<DeviceRecord> darwin_device_record(std::string_view info_plist) {
    const PlistPtr root = parse_plist(info_plist);
    plist_t dict = root.get();
    plist_t size = plist_dict_get_item(dict, "Size");
    plist_t removable = plist_dict_get_item(dict, "Removable");
    // The types are checked before the getters run, so the zeros they start from cannot pass for
    // real values. One unusable key rejects the disk without an exception.
    if (size == nullptr || plist_get_node_type(size) != PLIST_UINT || removable == nullptr ||
        plist_get_node_type(removable) != PLIST_BOOLEAN) {
        return std::nullopt;
    }
    std::uint64_t size_value = 0;
    plist_get_uint_val(size, &size_value);
    std::uint8_t removable_value = 0;
    plist_get_bool_val(removable, &removable_value);

    DeviceRecord record = {
        {"removable", removable_value != 0},
        {"size", size_value},
        {"formatted_size", human_readable_size(static_cast<double>(size_value), false)},
    };
    // Pairs each diskutil key with its record field: in the sample above, DeviceNode puts
    // "/dev/disk2" under "device". Every key listed here is mandatory, so adding one also drops
    // the disks that lack it.
    static const std::pair<const char*, const char*> texts[] = {
        {"BusProtocol", "bus_protocol"}, {"DeviceIdentifier", "device_identifier"},
        {"DeviceNode", "device"},        {"IORegistryEntryName", "io_registry_entry_name"},
        {"MediaName", "media_name"},     {"MediaType", "media_type"},
        {"VolumeName", "volume_name"},
    };
    for (const auto& [key, field] : texts) {
        auto value = string_item(dict, key);
        if (!value) {
            return std::nullopt;
        }
        record[field] = std::move(*value);
    }
    return record;
}

}  // namespace hotspot::sd_card_info
