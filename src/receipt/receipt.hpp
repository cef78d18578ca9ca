#pragma once

// A build receipt: what went onto a card, so that anyone can later prove it.
// The same JSON document lies on the image's data partition (without the
// finished image's own size and sum, which it cannot know) and beside the
// image file as NAME.receipt.json.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

// A receipt that cannot be read: not JSON, or a field missing or mistyped.
class ReceiptError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The receipt's name at the root of the data partition, and the readable
// page beside it that the home page links to.
inline constexpr const char* RECEIPT_FILE = "hotspot-receipt.json";
inline constexpr const char* RECEIPT_PAGE = "hotspot-receipt.html";

// A content item as it was chosen and downloaded.
struct ReceiptItem {
    std::string id;        // content list key or package id
    std::string title;     // the package's name, else the item's file name
    std::string version;   // "" when unknown
    std::string language;  // "" when unknown
    std::string sha256;    // of the downloaded file; "" for files given without one
    std::int64_t size = 0;
    std::string source;  // the address it came from (credentials removed)
};

// A file of the data partition, its path relative to the partition's root
// with "/" separators.
struct ReceiptFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Receipt {
    std::string program_version;
    std::string created;             // UTC, ISO 8601 ("2026-12-16T17:31:55Z")
    nlohmann::ordered_json choices;  // the build's choices: never a password or a key
    std::vector<ReceiptItem> items;
    std::vector<ReceiptFile> files;  // every file of the data partition but the receipt's own
    std::string image_name;
    std::optional<std::uint64_t> image_size;  // only in the copy beside the image
    std::optional<std::string> image_sha256;
};

nlohmann::ordered_json receipt_to_json(const Receipt& receipt);
// Throws ReceiptError. Ordered, so that the choices keep their order (a
// nlohmann::json converts, with its keys sorted).
Receipt receipt_from_json(const nlohmann::ordered_json& document);
Receipt read_receipt(const std::filesystem::path& file);
void write_receipt(const Receipt& receipt, const std::filesystem::path& file);

// Every regular file below `root` (the receipt's own files left out), sorted
// by path, with its size and SHA-256, hashed on every core.
std::vector<ReceiptFile> list_data_files(const std::filesystem::path& root, Logger* logger);

// The receipt as a small self-contained HTML page (its texts escaped).
std::string receipt_page(const Receipt& receipt);

// The receipt as the hotspot serves it to every WiFi user: a source that
// was a file of the builder's disk named by its file name alone.
Receipt served_receipt(Receipt receipt);

// How one listed file compares with the file now below `root`.
struct FileCheck {
    // unreadable: there, but reading it failed (a failing card).
    enum class Result { same, changed, missing, unreadable };
    std::string path;
    Result result = Result::same;
};
// Checks every listed file, in the receipt's order, on every core.
std::vector<FileCheck> check_data_files(const std::filesystem::path& root,
                                        const std::vector<ReceiptFile>& files, Logger* logger);

}  // namespace hotspot
