/*
 * Works out how the emulated guest is set up and runs qemu-img on its disk image. The Emulator
 * constructor turns the RAM request into the emulator's memory argument, parsed by
 * requested_ram_bytes and capped by guest_memory to what the host can spare. HostKeyPin accepts
 * the first fingerprint it is shown, or the one recorded in its file, and refuses any other from
 * then on. Malformed user settings raise std::invalid_argument; an unreadable image size or a
 * changed host key raises QemuException.
 */
#include "guest/qemu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <system_error>
#include <thread>

#include "process/process.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

// Accepts digits only, from first to last: an empty text, a sign, a blank, a trailing letter
// ("12x") or a number beyond 64 bits all give nothing.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

// A bare number counts in MiB, and the suffixes m and g work in either case: "512" gives 536870912
// and "2G" gives 2147483648. "g" alone and "2gb" give nothing.
std::optional<std::uint64_t> requested_ram_bytes(const std::string& ram) {
    std::string text = ram;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::uint64_t unit = kMiB;
    std::string_view digits = text;
    if (!text.empty() && (text.back() == 'm' || text.back() == 'g')) {
        if (whole_number(digits.substr(0, digits.size() - 1))) {
            unit = text.back() == 'g' ? kGiB : kMiB;
            digits.remove_suffix(1);
        }
    }
    const auto amount = whole_number(digits);
    if (!amount) {
        return std::nullopt;
    }
    // Far beyond any host: the host's limit applies anyway.
    if (*amount > std::numeric_limits<std::uint64_t>::max() / unit) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return *amount * unit;
}

fs::path qemu_system_program() {
    if (platform() == Platform::on_win32) {
        return settings().data_dir / "qemu" / "qemu-system-arm.exe";
    }
    return settings().data_dir / "qemu-system-arm";
}

fs::path qemu_img_program() {
    if (platform() == Platform::on_win32) {
        return settings().data_dir / "qemu" / "qemu-img.exe";
    }
    return settings().data_dir / "qemu-img";
}

int guest_processors_for(std::optional<std::string> qemu_cpu_env, unsigned host_processors) {
    // A set QEMU_CPU is taken as it stands, without the limit of 4 below; an empty one counts as
    // unset.
    if (qemu_cpu_env && !qemu_cpu_env->empty()) {
        int value = 0;
        const auto& text = *qemu_cpu_env;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
            throw std::invalid_argument(
                fmt::format("QEMU_CPU must be a whole number of processors, not \"{}\"", text));
        }
        return value;
    }
    // One processor is left to the host and the guest gets at most 4: 2 gives 1, 4 gives 3, 16
    // gives 4. A count of 0, which hardware_concurrency returns when it cannot tell, gives 1.
    const unsigned count = host_processors >= 2 ? host_processors - 1 : host_processors;
    return static_cast<int>(std::clamp(count, 1U, 4U));
}

// A malformed QEMU_CPU throws out of the initializer, which leaves the static unset, so the next
// call tries again.
int guest_processors() {
    // Fixed once, like the other settings of the emulator.
    static const int count = [] {
        std::optional<std::string> env;
        if (const char* value = std::getenv("QEMU_CPU")) {
            env = value;
        }
        return guest_processors_for(env, std::thread::hardware_concurrency());
    }();
    return count;
}

std::string guest_memory(Logger* logger, const std::string& ram, std::uint64_t host_memory) {
    // On so small a host `ram` is not even parsed, so an invalid value raises nothing here. The
    // early return also keeps the subtraction below from wrapping around.
    if (host_memory <= kGiB) {
        return "256m";
    }
    const std::uint64_t upper_limit = host_memory - kGiB / 2;
    const auto requested = requested_ram_bytes(ram);
    if (!requested) {
        throw std::invalid_argument(
            fmt::format("Invalid RAM size \"{}\": give {}", ram, guest_memory_rule));
    }
    // Half a GiB stays with the host: "32g" on a host of 16 GiB is cut to 15.5 GiB and returned as
    // "15872M".
    std::uint64_t amount = std::min(*requested, upper_limit);
    // The division drops the fraction, so 30.5 GiB passes unchanged, and the cut to 30 GiB starts
    // at 31.
    if (amount / kGiB > 30) {
        amount = 30 * kGiB;
    }
    if (logger != nullptr) {
        logger->std(fmt::format(" using {} RAM", human_readable_size(static_cast<double>(amount))));
    }
    return fmt::format("{}M", amount / kMiB);
}

// qemu-img info -f raw prints, with QEMU 7.2:
//   image: hotspot.img
//   file format: raw
//   virtual size: 8 GiB (8589934592 bytes)
//   disk size: 1.2 GiB
// and older releases "virtual size: 8.0G (8589934592 bytes)".
std::uint64_t parse_qemu_image_size(const std::vector<std::string>& lines,
                                    const fs::path& image_fpath) {
    static const std::regex pattern(R"(virtual size: \S*(?:G| GiB) \((\d*) bytes\))");
    std::vector<std::string> found;
    // The size is expected on the third line and in GiB; an image that qemu-img reports in another
    // unit raises the exception below.
    if (lines.size() >= 3) {
        const std::string& line = lines[2];
        for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            found.push_back((*it)[1].str());
        }
    }
    const auto size = found.size() == 1 ? whole_number(found.front()) : std::nullopt;
    if (!size) {
        throw QemuException(
            fmt::format("cannot get image {} size from qemu-img info", image_fpath.string()));
    }
    return *size;
}

std::uint64_t get_qemu_image_size(const fs::path& image_fpath, Logger* logger) {
    // Naming the format keeps qemu-img from guessing it from the first bytes of the disk, which
    // the guest can write.
    const auto result = subprocess_pretty_check_call(
        {qemu_img_program().string(), "info", "-f", "raw", image_fpath.string()}, logger);
    return parse_qemu_image_size(result.lines, image_fpath);
}

std::string generate_random_name() {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // One engine per thread, so concurrent calls need no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, 15);
    std::string name(31, '0');
    for (char& c : name) {
        c = kDigits[pick(engine)];
    }
    return name;
}

// Loads the recorded fingerprint if none is in memory yet, then compares, or records the given one
// when there is nothing to compare with. The lock covers it all, so two first connections cannot
// each record a key of their own.
void HostKeyPin::check(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    if (!fingerprint_ && file_) {
        std::ifstream in(*file_);
        std::string line;
        // A missing or empty file counts as no record. getline drops the line feed written below,
        // so the texts compare equal.
        if (in && std::getline(in, line) && !line.empty()) {
            fingerprint_ = line;
        }
    }
    if (fingerprint_) {
        if (*fingerprint_ != fingerprint) {
            throw QemuException(fmt::format(
                "the guest's SSH host key changed since the first boot (was {}, now {}): "
                "refusing to connect",
                *fingerprint_, fingerprint));
        }
        return;
    }
    if (file_) {
        // A key left by an earlier creation is replaced, never appended to.
        std::error_code ignored;
        std::filesystem::remove(*file_, ignored);
        try {
            write_private_file(*file_, fingerprint + "\n");
        } catch (const std::system_error& e) {
            throw QemuException(fmt::format("cannot record the guest's SSH host key in {}: {}",
                                            file_->string(), e.what()));
        }
    }
    // Set only once the file is written: after a failed write the pin stays open and the next
    // check tries to record again.
    fingerprint_ = fingerprint;
}

// Tells only what check has loaded or accepted: before the first check it returns nothing, even if
// the file holds a fingerprint.
std::optional<std::string> HostKeyPin::known() const {
    std::lock_guard lock(mutex_);
    return fingerprint_;
}

// An invalid `ram` throws from here. Without `host_key_file` the pin lasts only as long as the
// object in memory.
Emulator::Emulator(fs::path kernel, fs::path dtb, fs::path image, Logger* logger,
                   const std::string& ram, bool is_master, std::optional<fs::path> host_key_file)
    : kernel_(std::move(kernel)),
      dtb_(std::move(dtb)),
      image_(std::move(image)),
      logger_(logger),
      memory_(guest_memory(logger, ram, host_memory())),
      is_master_(is_master),
      emulator_program_(qemu_system_program()),
      host_key_pin_(std::make_shared<HostKeyPin>(std::move(host_key_file))) {}

std::uint64_t Emulator::get_image_size() const {
    return get_qemu_image_size(image_, logger_);
}

// `size` is the new total in bytes, not a difference. qemu-img refuses to make a raw image smaller
// without --shrink, so a caller must ask for the loss of the tail explicitly.
void Emulator::resize_image(std::uint64_t size, bool shrink) const {
    Command cmd = {qemu_img_program().string(), "resize"};
    if (shrink) {
        cmd.emplace_back("--shrink");
    }
    cmd.insert(cmd.end(), {"-f", "raw", image_.string(), std::to_string(size)});
    subprocess_pretty_check_call(cmd, logger_);
}

}  // namespace hotspot
