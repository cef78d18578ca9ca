/*
 * Writes an image to an SD card by running the Etcher command-line tool, and wipes a card by
 * writing a freshly made image the same way. Both paths meet in flash_capturing, which unmounts
 * the device, takes the command from get_etcher_command, runs it and stores its status in a
 * ResultCell. wipe_card turns the captured output into a reason when that status is not zero.
 * show_log relays the output of a running tool, from its log file or its pipe, and
 * sd_has_single_partition reads the system's own disk listing.
 */
#include "host/writer/etcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/card_model.hpp"
#include "host/device_size.hpp"
#include "host/device_unmount.hpp"
#include "host/mount.hpp"
#include "host/mount_output.hpp"
#include "host/writer/etcher_detail.hpp"
#include "host/writer/etcher_native.hpp"
#include "host/writer/wipe_image.hpp"
#include "process/elevation.hpp"
#include "process/process.hpp"
#include "util/maybe_log.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// Terminal sequence that moves the cursor up one line; the tool writes it before redrawing its
// progress bar, so it turns up inside log lines.
constexpr std::string_view kCursorUp = "\x1b[1A";

// Guards program_override, which is read and replaced only while this is held.
std::mutex program_mutex;
std::optional<fs::path> program_override;  // set by tests

// "\x1b[1AFlashing [==] 24%" becomes "Flashing [==] 24%".
std::string clean_log_line(const std::string& line) {
    return std::string(trim(erase_all(line, kCursorUp)));
}

// Binary mode leaves line endings as they are. An empty file gives an empty string, while one that
// cannot be opened throws.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(fmt::format("Cannot read {}", path.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether exactly one line of a disk listing holds the prefix of
// partition_line_prefix, as partition lines do. lsblk /dev/sdb:
//   NAME   MAJ:MIN RM  SIZE RO TYPE MOUNTPOINTS
//   sdb      8:16   1 14.8G  0 disk
//   └─sdb1   8:17   1 14.8G  0 part
// diskutil list /dev/disk2:
//   /dev/disk2 (external, physical):
//      #:                       TYPE NAME                    SIZE       IDENTIFIER
//      0:     FDisk_partition_scheme                        *15.9 GB    disk2
//      1:             Windows_FAT_32 NO NAME                 15.9 GB    disk2s1
// wmic partition (one line per partition of every disk):
//   Access  BlockSize  Bootable  BootPartition  Caption                  ...
//           512        TRUE      TRUE           Disk #0, Partition #0    ...
bool lists_single_partition(const std::vector<std::string>& lines, const std::string& prefix) {
    // For /dev/sdb the prefix is "─sdb": the disk's own line lacks the dash and "└─sdb1" has it,
    // so the count is 1. No partition or two of them both give false.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
               return line.find(prefix) != std::string::npos;
           }) == 1;
}

}  // namespace

namespace etcher_detail {

// Covers the ways out that skip remove, such as an exception while the tool runs. A failed
// deletion goes unreported here, as there is no logger to tell.
LogFileRemover::~LogFileRemover() {
    if (path_) {
        remove_temp_file(*path_);
    }
}

void LogFileRemover::remove(Logger& log) {
    if (!path_) {
        return;
    }
    const std::error_code ec = remove_temp_file(*path_);
    // Cleared even when the deletion failed, so the destructor does not try a second time.
    path_.reset();
    if (ec) {
        log.err(ec.message());
    }
}

}  // namespace etcher_detail

using etcher_detail::LogFileRemover;

// Passing nullopt brings back the default path; the returned value can be handed in again to
// restore the earlier state.
std::optional<fs::path> set_etcher_program(std::optional<fs::path> program) {
    std::lock_guard lock(program_mutex);
    return std::exchange(program_override, std::move(program));
}

fs::path etcher_program() {
    {
        std::lock_guard lock(program_mutex);
        if (program_override) {
            return *program_override;
        }
    }
    // The lock is already released here, so settings() runs without it. On Linux and macOS the
    // path ends in etcher-cli/balena-etcher, on Windows in etcher-cli/etcher.
    return settings().data_dir / "etcher-cli" /
           (platform() == Platform::on_win32 ? "etcher" : "balena-etcher");
}

EtcherCommand get_etcher_command(const std::string& image, const std::string& device,
                                 Logger* logger, bool from_cli) {
    EtcherCommand etcher;
    // Root (an administrator on Windows, where nothing is prefixed anyway)
    // needs no elevation, and a root session may have no sudo or polkit.
    const bool elevate = !is_admin();
    // All three conditions must hold: the same macOS run started from the command line, or already
    // as root, gets no log file, and neither does a run on Linux or Windows.
    etcher.log_to_file = elevate && !from_cli && platform() == Platform::on_darwin;
    if (etcher.log_to_file) {
        // Empty: the elevated tool appends to it.
        etcher.log_file = write_temp_file("", ".log");
    }
    // The device must directly follow -d, and the image comes last.
    etcher.command = {etcher_program().string(), "-c", "-y", "-u", "-d", device, image};
    // On Windows the command stays as built, even without administrator rights.
    if (elevate && (platform() == Platform::on_linux || platform() == Platform::on_darwin)) {
        std::optional<std::string> log_to;
        if (etcher.log_file) {
            log_to = etcher.log_file->string();
        }
        etcher.command = get_admin_command(etcher.command, !from_cli, logger, log_to);
    }
    return etcher;
}

// A log file written by the tool, its progress bar redrawn in place:
//   Flashing [=====                   ] 21% eta 0m 41s
//   \x1b[1AFlashing [======                  ] 24% eta 0m 39s
//   \x1b[1AFlashing [=======
// The last line may be half written, so it only counts when it is the only one.
std::vector<std::string> log_lines_to_show(const std::vector<std::string>& lines) {
    std::vector<std::string> kept = lines;
    // For the three lines in the example above, the half-written third is dropped and the 24% line
    // becomes the last one.
    if (kept.size() >= 2) {
        kept.pop_back();
    }
    // Reached only when the input itself was empty, since a single line is kept.
    if (kept.empty()) {
        throw std::out_of_range("the log is empty");
    }
    const std::string& last = kept.back();
    if (last.find("Validating") != std::string::npos ||
        last.find("Flashing") != std::string::npos) {
        return {clean_log_line(last)};
    }
    // A redrawn line that names neither phase says nothing useful by itself, so the line before it
    // is shown.
    if (last.find("[1A") != std::string::npos) {
        if (kept.size() < 2) {
            throw std::out_of_range("no line before the last one");
        }
        return {clean_log_line(kept[kept.size() - 2])};
    }
    std::vector<std::string> shown;
    // At most five lines: of 8 in the file the last is dropped, and the third to the seventh are
    // shown.
    for (auto it = kept.size() > 5 ? kept.end() - 5 : kept.begin(); it != kept.end(); ++it) {
        shown.push_back(clean_log_line(*it));
    }
    return shown;
}

// Without a log file the process's own output is relayed until it ends. With one, each call reads
// the whole file again and shows its newest state, and the process's output is left until eof.
// Trouble with the file is logged and does not reach the caller.
void show_log(Logger* logger, bool log_to_file, const std::optional<fs::path>& log_file,
              Subprocess& process, bool eof) {
    if (log_to_file) {
        try {
            if (!log_file) {
                throw std::invalid_argument("no log file");
            }
            // The tool may still be writing, so the file can end in the middle of a multi-byte
            // character; the text is made valid UTF-8 before it is split.
            const auto lines = split_lines(to_valid_utf8(read_text_file(*log_file)));
            for (const auto& line : log_lines_to_show(lines)) {
                logger->std(line);
            }
        } catch (const std::exception& e) {
            logger->err(fmt::format("Failed to read etcher log output: {}", e.what()));
        }
    }
    if (!log_to_file || eof) {
        while (auto line = process.read_line()) {
            // Bytes that could not be decoded show up as replacement characters, which are dropped
            // from the output.
            logger->raw_std(erase_all(std::move(*line), replacement_character) + "\n");
        }
    }
}

ResultCell::~ResultCell() {
    native::free_shared_int(value_);
}

// The number lives in memory from native::allocate_shared_int instead of in the object, and the
// destructor gives that memory back.
ResultCell::ResultCell(int value) : value_(native::allocate_shared_int()) {
    value_->store(value);
}

int ResultCell::get() const {
    return value_->load();
}

void ResultCell::set(int value) {
    value_->store(value);
}

namespace {

// flash_image_with_etcher, also giving the tool's output lines.
CallResult flash_capturing(const std::string& image, const std::string& device, ResultCell& retcode,
                           Logger* logger, LinuxMountWay way, bool from_cli) {
    // Unmounting comes before the write, because a file system still in use could change the card
    // underneath the tool.
    unmount_device(device, logger, way);
    const EtcherCommand etcher = get_etcher_command(image, device, logger, from_cli);
    // Takes charge of the log file before the tool starts, so the file is deleted even if the call
    // below throws.
    LogFileRemover remover(etcher.log_file);
    CallResult result = subprocess_pretty_call(etcher.command, logger);
    // Stored before the log is shown, so the caller has the tool's status whatever happens to cat.
    retcode.set(result.status);
    if (etcher.log_to_file && etcher.log_file) {
        try {
            // Brings the tool's messages from the file into our log. The result of cat is dropped:
            // the function returns the tool's own.
            subprocess_pretty_call({"/bin/cat", etcher.log_file->string()}, logger);
        } catch (const std::exception& e) {
            logger->err(e.what());
        }
        remover.remove(*logger);
    }
    return result;
}

// Why the tool failed, in its own words: its error lines, else its last one.
std::string failure_reason(const CallResult& result) {
    // Asked first, because after a refused elevation the output is about the refusal and not about
    // the card.
    if (const auto why = describe_refused_elevation(result.status, result.lines)) {
        return *why;
    }
    std::vector<std::string> errors;
    for (const auto& line : result.lines) {
        const std::string_view text = trim(line);
        // The prefix is 7 characters long, so "Error: No space" is kept as "No space"; lines that
        // match only below are kept whole. Several errors are joined with "; ".
        if (text.starts_with("Error: ")) {
            errors.emplace_back(text.substr(7));
        } else if (text.find("error", 0) != std::string_view::npos ||
                   text.find("too small") != std::string_view::npos) {
            errors.emplace_back(text);
        }
    }
    if (!errors.empty()) {
        return fmt::format("{}", fmt::join(errors, "; "));
    }
    // Searches from the end, so blank lines after the last message are skipped.
    const auto last = std::find_if(result.lines.rbegin(), result.lines.rend(),
                                   [](const std::string& line) { return !trim(line).empty(); });
    if (last != result.lines.rend()) {
        return std::string(trim(*last));
    }
    return fmt::format("the writer ended with status {}", result.status);
}

}  // namespace

// True only for status 0; the exact status is left in retcode.
bool flash_image_with_etcher(const std::string& image, const std::string& device,
                             ResultCell& retcode, Logger* logger, LinuxMountWay way,
                             bool from_cli) {
    return flash_capturing(image, device, retcode, logger, way, from_cli).status == 0;
}

// Returns 0 when the card was written and 1 for a refusal, whose reason has then been logged.
int wipe_card(Logger* logger, const std::string& device, LinuxMountWay way, bool from_cli) {
    logger->step(fmt::format(
        "Wiping `{}` SD-card: a new partition table with one FAT partition that fills it", device));
    const auto refuse = [&](const std::string& why) {
        logger->err(fmt::format("Unable to wipe SD-card at `{}`: {}", device, why));
        return 1;
    };
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as absent instead of
    // throwing.
    if (!fs::exists(device, ec)) {
        return refuse("no such device (is the card in its reader?)");
    }
    // What is written is made here, for this card's size: a fixed table
    // would run past the end of a small card, or leave most of a large one
    // outside its partition.
    TempFile image("", ".img");
    std::string kind;
    std::uint64_t size = 0;
    // The size must be known before the image can be made. A failure caught here ends the wipe
    // before the card is unmounted or written.
    try {
        size = get_device_size(device);
        kind = make_wipe_image(image.path(), size, host_tools().mkfs_fat, logger);
    } catch (const WipeImageError& e) {
        return refuse(e.what());
    } catch (const CheckCallException& e) {
        return refuse(fmt::format("mkfs.fat could not make the file system ({})", e.what()));
    } catch (const std::system_error& e) {
        return refuse(e.what());
    } catch (const std::runtime_error& e) {
        return refuse(e.what());
    }
    // Used only for the log line. The length is counted in 512-byte sectors, so a start at 1 MiB
    // is sector 2048.
    const WipeLayout layout = plan_wipe(size);
    logger->std(fmt::format("One {} partition of {}, from 1 MiB to the end of the card ({})", kind,
                            card_size_text(layout.sectors * 512), card_size_text(size)));
    // Starts as -1 so that it reads as a failure until flash_capturing stores the real status.
    ResultCell retcode(-1);
    const CallResult result =
        flash_capturing(image.path().string(), device, retcode, logger, way, from_cli);
    if (retcode.get() != 0) {
        return refuse(failure_reason(result));
    }
    logger->succ(fmt::format("SD-card `{}` wiped successfuly", device));
    return 0;
}

// Gives the text that a partition's line holds in the host's disk listing, for
// lists_single_partition to count. The device must be a whole disk in the host's own notation:
// /dev/disk2s1 on macOS, for example, ends in the exception.
std::string partition_line_prefix(Platform host, const std::string& device) {
    std::smatch match;
    if (host == Platform::on_darwin &&
        std::regex_match(device, match, std::regex(R"(/dev/disk(\d+))"))) {
        // /dev/disk2 gives "disk2s", which the closing "s" keeps from matching disk21s1 or the
        // line of the disk itself.
        return fmt::format("disk{}s", match[1].str());
    }
    // Searched and not matched in full, because the name stands at the end of a longer device
    // path. The comma in the result keeps disk 1 apart from disk 10.
    if (host == Platform::on_win32 &&
        std::regex_search(device, match, std::regex(R"(PHYSICALDRIVE(\d+)$)"))) {
        return fmt::format("Disk #{}, Partition #", match[1].str());
    }
    if (host == Platform::on_linux &&
        std::regex_match(device, match, std::regex(R"(/dev/([a-z0-9]+))"))) {
        // U+2500 is the horizontal stroke that lsblk draws before a partition's name.
        return "\u2500" + match[1].str();
    }
    throw std::invalid_argument(
        fmt::format("Unexpected device path {} on {}", device, platform_name(host)));
}

// False can mean no partition, several, an unsupported platform or a failed listing; only the last
// leaves an error in the log.
bool sd_has_single_partition(const std::string& device, Logger* logger) {
    Command command;
    if (platform() == Platform::on_darwin) {
        command = {"diskutil", "list", device};
    } else if (platform() == Platform::on_win32) {
        // Lists the partitions of every disk, so the prefix alone picks out this device's lines.
        command = {"wmic", "partition"};
    } else if (platform() == Platform::on_linux) {
        command = {"/bin/lsblk", device};
    } else {
        return false;
    }
    try {
        // Worked out inside the try, so an unexpected device path is logged and gives false before
        // any program is run.
        const std::string prefix = partition_line_prefix(platform(), device);
        return lists_single_partition(subprocess_timed_output(command, logger, 10), prefix);
    } catch (const std::exception& e) {
        log_err(logger, e.what());
        return false;
    }
}

}  // namespace hotspot
