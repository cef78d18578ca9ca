/*
 * Gathers the record of one build in a single Receipt that three calls fill in turn. make_receipt
 * notes the choices and the content items, put_receipt_on_partition adds the file list and writes
 * a copy and a page into the data partition, and write_receipt_beside adds the image's size and
 * checksum and saves the result next to the image. The partition step has to come before the image
 * is measured, because writing to the partition changes the image; the partition's copy therefore
 * lacks the final size and checksum.
 */
#include "pipeline/build_receipt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "content/catalog.hpp"
#include "util/files.hpp"
#include "util/preferences.hpp"
#include "util/version.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The format yields 20 characters and a terminator, so 32 bytes are enough.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Reads an optional field of a catalog record. A missing key gives an undefined node, on which
// Scalar() would throw, so IsDefined() is tested first; a list, a map or a null becomes an empty
// text.
std::string text_of(const YAML::Node& package, const char* key) {
    const YAML::Node value = package[key];
    return value.IsDefined() && value.IsScalar() ? value.Scalar() : "";
}

ReceiptItem item_of(const std::string& id, const std::string& title, const ContentRecord& record) {
    ReceiptItem item;
    item.id = id;
    item.title = title;
    // An empty checksum marks an item whose record has none.
    item.sha256 = record.checksum.value_or("");
    item.size = record.archive_size;
    item.source = redact_url(record.url);
    return item;
}

// The content list's key of a record, by its file name.
std::string content_key_of(const ContentRecord& record) {
    // The first entry with the same file name wins. A record the content list does not know keeps
    // its file name as its key.
    for (const auto& [key, entry] : CONTENTS()) {
        if (entry.name == record.name) {
            return key;
        }
    }
    return record.name;
}

nlohmann::ordered_json content_choices(const ContentChoice& content) {
    // Every inner pair starts with a string, so the json library makes an object of the list, not
    // an array. The EduPi resources are noted only as present or not, without saying where they
    // come from.
    nlohmann::ordered_json choice = {{"edupi", content.edupi},
                                     {"edupi_resources", content.edupi_resources.has_value()},
                                     {"nomad", content.nomad},
                                     {"mathews", content.mathews},
                                     {"africatik", content.africatik},
                                     {"packages", content.packages},
                                     {"kalite_languages", content.kalite_languages},
                                     {"wikifundi_languages", content.wikifundi_languages},
                                     {"aflatoun_languages", content.aflatoun_languages}};
    return choice;
}

}  // namespace

Receipt make_receipt(const BuildOptions& options, const ContentRecord& master,
                     const Collection& collection, bool has_branding, Logger* logger) {
    Receipt receipt;
    receipt.program_version = get_version_str();
    receipt.created = utc_now();
    receipt.choices = {
        {"name", options.name},
        {"timezone", options.timezone},
        {"wifi_country", options.wifi_country},
        {"language", options.language},
        {"wifi_password_set", !options.wifi_pwd.empty()},
        {"admin_login", options.admin_account ? options.admin_account->login : ""},
        {"custom_branding", has_branding},
        {"content", content_choices(options.content)},
    };
    receipt.items.push_back(item_of("hotspot_master_image", "Master image", master));
    for (const auto& category : collection) {
        // A category with package ids is described here alone: the continue at the end keeps it
        // from also going through contents() below.
        if (!category.args.packages.empty()) {
            // Packages are described by their catalog record.
            for (const auto& id : category.args.packages) {
                const auto package = get_package(logger, id);
                const auto record = get_package_content(logger, id);
                if (!package || !record) {
                    // An id without a catalog entry or a content record is left out without a
                    // message, so there can be fewer items than chosen packages.
                    continue;
                }
                ReceiptItem item = item_of(id, text_of(*package, "name"), *record);
                item.version = text_of(*package, "version");
                item.language = text_of(*package, "language");
                receipt.items.push_back(std::move(item));
            }
            continue;
        }
        for (const auto& record : category.contents(category.args, logger)) {
            // The checksum decides the id: a record that has one is looked up in the content list,
            // and one without is taken for the user's EduPi resources.
            const bool listed = record.checksum.has_value();
            receipt.items.push_back(item_of(listed ? content_key_of(record) : "edupi_resources",
                                            fmt::format("{}: {}", category.label, record.name),
                                            record));
        }
    }
    return receipt;
}

fs::path side_receipt_path(const fs::path& image) {
    // Only the last extension is dropped: "my.box.img" gives "my.box.receipt.json".
    return image.parent_path() / (image.stem().string() + ".receipt.json");
}

void put_receipt_on_partition(Receipt& receipt, const fs::path& root, Logger* logger) {
    // The list is taken before the receipt and its page are written, so it does not count on
    // either being there. It stays in the caller's receipt and so reaches the copy beside the
    // image too.
    receipt.files = list_data_files(root, logger);
    // The web server hands this file to anyone on the network.
    write_receipt(served_receipt(receipt), root / RECEIPT_FILE);
    std::ofstream page(root / RECEIPT_PAGE, std::ios::binary | std::ios::trunc);
    page << receipt_page(receipt);
    // The flush forces buffered bytes out, so a full partition is noticed here; a page that could
    // not be opened fails the same test.
    if (!page.flush()) {
        throw std::runtime_error("Unable to write the receipt page on the data partition");
    }
    logger->std(fmt::format("The receipt lists {} items and {} files", receipt.items.size(),
                            receipt.files.size()));
}

void write_receipt_beside(Receipt& receipt, const fs::path& image, Logger* logger) {
    // Throws when the image is missing, before any receipt is written. The image must be complete
    // by now, or the size and checksum would describe another state of it.
    receipt.image_size = fs::file_size(image);
    receipt.image_sha256 = get_checksum(image);
    const fs::path side = side_receipt_path(image);
    write_receipt(receipt, side);
    logger->std(fmt::format("Receipt saved to: {}", side.string()));
}

}  // namespace hotspot
