/*
 * Checks a built image or a card against the receipt left on its data partition. receipt_main
 * reads the arguments, requires root and an existing target, then calls check, which finds the
 * partition's byte range, mounts it read-only, compares its files and unmounts it. A target that
 * is a regular file is then compared as a whole with the receipt beside it. Obstacles travel up as
 * exceptions and end as one error message with the failed status, while mismatches are reported
 * line by line and counted.
 */
#include "console/receipt_tool.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "console/exit_status.hpp"
#include "console/interrupt_watch.hpp"
#include "console/tool_options.hpp"
#include "host/mount.hpp"
#include "host/partition_table.hpp"
#include "pipeline/build_receipt.hpp"
#include "process/elevation.hpp"
#include "receipt/receipt.hpp"
#include "util/cli_logger.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr int kDataPartition = 3;

// A check that cannot go on: its message is the tool's last line.
class CheckStopped : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the mount's tools print: shown only when they fail, so that a check's
// report starts with the receipt.
class HeldLogger : public CLILogger {
  public:
    void std(std::string_view text, std::string_view end = "\n") override {
        held_.append(text).append(end);
    }
    void raw_std(std::string_view text) override { held_.append(text); }
    // The calls and their output are what a failed mount is explained by.
    void detail(std::string_view text, std::string_view end = "\n") override { std(text, end); }
    void raw_detail(std::string_view text) override { raw_std(text); }
    const std::string& held() const { return held_; }

  private:
    std::string held_;
};

// Finds the partition by its number, not by its place in the table. An entry with zero sectors
// counts as absent, so it ends in the same CheckStopped as no entry at all.
PartitionRange data_partition_of(const fs::path& target) {
    for (const auto& entry : read_partition_table(target)) {
        if (entry.number == kDataPartition && entry.sectors > 0) {
            // The table counts in sectors of 512 bytes, the range in bytes: a start sector of 2048
            // becomes offset 1048576.
            return {entry.start_sector * 512, entry.sectors * 512};
        }
    }
    throw CheckStopped(fmt::format("{} has no data partition (partition {} of its table is empty)",
                                   target.string(), kDataPartition));
}

const char* result_text(FileCheck::Result result) {
    switch (result) {
        case FileCheck::Result::same:
            return "unchanged";
        case FileCheck::Result::changed:
            return "changed";
        case FileCheck::Result::missing:
            return "missing";
        case FileCheck::Result::unreadable:
            return "cannot be read";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new result is left out of the switch.
    return "?";
}

std::string item_name(const ReceiptItem& item) {
    return item.title == item.id ? item.id : fmt::format("{} ({})", item.title, item.id);
}

// Reads the receipt on the mounted partition and checks its files; returns
// how many files differ. The report goes to the logger as it is made.
std::size_t check_partition(const fs::path& root, const fs::path& target, Logger* logger) {
    const fs::path file = root / RECEIPT_FILE;
    if (!fs::is_regular_file(file)) {
        throw CheckStopped(fmt::format(
            "No build receipt ({}) on the data partition of {}: it was not built by a version "
            "that leaves one, or the file was removed",
            RECEIPT_FILE, target.string()));
    }
    Receipt receipt;
    try {
        receipt = read_receipt(file);
    } catch (const ReceiptError& e) {
        // Rethrown as CheckStopped, so an unreadable receipt ends the check the same way as an
        // absent one.
        throw CheckStopped(e.what());
    }
    logger->std(fmt::format("Build receipt of {}: image \"{}\", made on {} by Quarn Hotspot {}",
                            target.string(), receipt.image_name, receipt.created,
                            receipt.program_version));
    logger->std(fmt::format("{} content items, {} files on the data partition",
                            receipt.items.size(), receipt.files.size()));

    // The code below needs one result per listed file, in the same order: an index into
    // receipt.files is used as an index into checks.
    const auto checks = check_data_files(root, receipt.files, logger);
    std::map<std::string, std::size_t> by_sha;  // a listed file for each SHA-256
    for (std::size_t i = 0; i < receipt.files.size(); ++i) {
        // emplace keeps the first entry for a key, so when two listed files have the same SHA-256,
        // an item with that checksum is reported against the one listed first.
        by_sha.emplace(receipt.files[i].sha256, i);
    }
    for (const auto& item : receipt.items) {
        // An item without a checksum skips the lookup, so it can't be paired with a file whose
        // recorded SHA-256 is empty too.
        const auto found = item.sha256.empty() ? by_sha.end() : by_sha.find(item.sha256);
        if (found == by_sha.end()) {
            // An archive was extracted: its own file is not on the partition.
            logger->std(fmt::format("NOTE item {}: {}, checked through the partition's files",
                                    item_name(item),
                                    item.sha256.empty() ? "no checksum recorded" : "extracted"));
            continue;
        }
        const FileCheck& check = checks[found->second];
        logger->std(fmt::format("{} item {}: {}{}",
                                check.result == FileCheck::Result::same ? "PASS" : "FAIL",
                                item_name(item), check.path,
                                check.result == FileCheck::Result::same
                                    ? ""
                                    : std::string(" ") + result_text(check.result)));
    }
    // Only files are counted, not items. A changed file that is also an item's file prints two
    // FAIL lines, one above and one here, but adds 1 to the total.
    std::size_t failed = 0;
    for (const auto& check : checks) {
        if (check.result != FileCheck::Result::same) {
            ++failed;
            logger->std(fmt::format("FAIL file {}: {}", check.path, result_text(check.result)));
        }
    }
    logger->std(failed == 0 ? fmt::format("All {} files match the receipt", checks.size())
                            : fmt::format("{} of {} files changed, missing or unreadable", failed,
                                          checks.size()));
    return failed;
}

// The image file against NAME.receipt.json beside it; true when it matches
// or there is nothing to check it against.
bool check_image(const fs::path& image, Logger* logger) {
    const fs::path side = side_receipt_path(image);
    if (!fs::is_regular_file(side)) {
        logger->std(fmt::format("NOTE no {} beside the image: its size and SHA-256 are not checked",
                                side.filename().string()));
        return true;
    }
    const Receipt receipt = read_receipt(side);
    // Both values are needed: a receipt beside the image that lacks either one is a failure,
    // unlike having no such receipt, which passes with a note.
    if (!receipt.image_size || !receipt.image_sha256) {
        logger->std(fmt::format("FAIL image: {} records no image size and SHA-256",
                                side.filename().string()));
        return false;
    }
    // The size is compared first because it costs no reading: a truncated image fails here without
    // its whole content being hashed.
    const std::uint64_t size = fs::file_size(image);
    if (size != *receipt.image_size) {
        logger->std(fmt::format("FAIL image: {} bytes, {} records {}", size,
                                side.filename().string(), *receipt.image_size));
        return false;
    }
    logger->std(fmt::format("Computing the SHA-256 of {} ({})...", image.filename().string(),
                            human_readable_size(static_cast<double>(size))));
    if (get_checksum(image) != *receipt.image_sha256) {
        logger->std(
            fmt::format("FAIL image: its SHA-256 differs from {}", side.filename().string()));
        return false;
    }
    logger->std(fmt::format("PASS image: size and SHA-256 match {}", side.filename().string()));
    return true;
}

int check(const fs::path& target, Logger* logger) {
    const PartitionRange range = data_partition_of(target);
    // Collects what the mount tools print. The text is used only in the message of a failed mount;
    // after a successful one it is dropped with this object.
    HeldLogger tools;
    MountedPartition mounted;
    try {
        mounted = mount_read_only(target, range, &tools);
    } catch (const std::exception& e) {
        throw CheckStopped(fmt::format("Cannot mount the data partition of {} read-only: {}\n{}",
                                       target.string(), e.what(), tools.held()));
    }
    std::size_t failed = 0;
    try {
        failed = check_partition(mounted.mount_point, target, logger);
    } catch (...) {
        // The partition must be released on this path too, before the exception goes on to
        // receipt_main; otherwise a missing receipt would leave the target mounted.
        unmount_read_only(mounted, &tools);
        throw;
    }
    unmount_read_only(mounted, &tools);
    bool image_matches = true;
    // Only an image file has a receipt beside it to compare with. For a device this step is
    // skipped and image_matches stays true, so the partition's files alone decide the status.
    if (fs::is_regular_file(target)) {
        image_matches = check_image(target, logger);
    }
    return exit_code(failed == 0 && image_matches ? ExitStatus::ok : ExitStatus::failed);
}

}  // namespace

int receipt_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("Check a built image, or an SD-card it was written to, against its build receipt",
                 program + " receipt");
    std::string target;
    app.add_option("IMAGE_OR_DEVICE", target, "Image file or SD-card device (/dev/sdb)")
        ->required();
    // Parsed before the root check, so that the help and usage errors are shown to an ordinary
    // user as well.
    if (const auto status = parse_tool_args(app, args, ToolParse::help_when_empty())) {
        return exit_code(*status);
    }
    CLILogger logger;
    if (!is_admin()) {
        logger.err(
            "The receipt check mounts the data partition with losetup and mount: run it as "
            "root (sudo)");
        return exit_code(ExitStatus::failed);
    }
    if (!fs::exists(target)) {
        logger.err(fmt::format("{} does not exist", target));
        return exit_code(ExitStatus::failed);
    }
    // Declared before the watch, as the logger is, because the callback holds references to both:
    // locals are destroyed in reverse order, so the watch goes first.
    CancelEvent cancel_event;
    // The mount and the loop device are undone by the restorations.
    InterruptWatch interrupt_watch([&](const std::string& signal) {
        logger.err(fmt::format("Receipt check interrupted ({})", signal));
        end_interrupted_work(cancel_event);
    });
    try {
        return check(target, &logger);
    } catch (const std::exception& e) {
        // Every std::exception from the check ends here, CheckStopped included, and gives the same
        // status as a mismatch; the message tells them apart.
        logger.err(e.what());
        return exit_code(ExitStatus::failed);
    }
}

}  // namespace hotspot
