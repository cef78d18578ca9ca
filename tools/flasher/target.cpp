/*
 * Opens a disk or file for overwriting and gives the low-level operations on it, and also
 * describes a card from sysfs. Construction goes from checking the path's type, through refusing
 * mounted devices, to opening two descriptors and finding size and alignment. The mount check
 * parses the kernel's mount table and compares device numbers, mapping partitions to their disks
 * through sysfs. Later operations pick a descriptor by the kind of target.
 */
#include "target.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hotspot::flasher {
namespace fs = std::filesystem;

namespace {

// Copies the text, as strerror may reuse its buffer on a later call.
std::string os_text(int code) {
    return std::strerror(code);
}

// Mount tables escape blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_octal(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs a backslash and three octal digits within the field; anything else is copied as it
        // stands. For \040 the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            // With the loop's own increment this passes all four characters.
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Reads to the end of the stream instead of asking for a size, which files in /proc do not report.
// A file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole disk that a partition belongs to; a whole disk is its own.
dev_t whole_disk_of(dev_t device) {
    const fs::path node = fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
    std::error_code ec;
    // The kernel puts a "partition" file only in the directories of partitions.
    if (!fs::exists(node / "partition", ec)) {
        return device;
    }
    unsigned parent_major = 0;
    unsigned parent_minor = 0;
    // The node is a symbolic link; resolved, a partition's directory lies inside its disk's. For
    // 8:1 this ends in sda/sda1, and sda/dev reads "8:0".
    const std::string text = read_file(fs::canonical(node, ec).parent_path() / "dev");
    if (ec || std::sscanf(text.c_str(), "%u:%u", &parent_major, &parent_minor) != 2) {
        return device;
    }
    return makedev(parent_major, parent_minor);
}

}  // namespace

// /proc/self/mounts, one mount a line:
//   /dev/vda / ext4 rw,relatime,discard 0 0
//   /dev/loop3p1 /tmp/card\040one fuseblk rw,nosuid,nodev,relatime 0 0
std::vector<MountEntry> parse_mounts(std::string_view text) {
    std::vector<MountEntry> entries;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string source;
        std::string mount_point;
        // Splitting comes before unescaping, so an escaped blank cannot cut a mount point in two.
        // Lines with fewer than two fields are skipped.
        if (fields >> source >> mount_point) {
            entries.push_back({unescape_octal(source), unescape_octal(mount_point)});
        }
    }
    return entries;
}

namespace {

// The first line without blanks around it, as vendor and model can be padded; empty when the file
// is missing or blank.
std::string sys_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

std::string card_model(const std::string& path, const std::filesystem::path& sys) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "model unknown";
    }
    if (S_ISREG(st.st_mode)) {
        return "a file";
    }
    if (!S_ISBLK(st.st_mode)) {
        return "model unknown";
    }
    std::filesystem::path block =
        sys / "dev" / "block" / fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    std::error_code ec;
    // Must be resolved before parent_path() below, which on the unresolved link would give the
    // directory of links and not the disk.
    block = std::filesystem::canonical(block, ec);
    if (ec) {
        return "model unknown";
    }
    if (std::filesystem::exists(block / "partition", ec)) {
        block = block.parent_path();
    }
    // Checked before vendor and model, so that a loop device is named by the file behind it.
    if (const std::string backing = sys_text(block / "loop" / "backing_file"); !backing.empty()) {
        return "a loop device of " + backing;
    }
    const std::string vendor = sys_text(block / "device" / "vendor");
    const std::string model = sys_text(block / "device" / "model");
    if (vendor.empty() && model.empty()) {
        return "model unknown";
    }
    // The blank goes in only when both parts are there.
    return vendor.empty() || model.empty() ? vendor + model : vendor + " " + model;
}

Target::Target(const std::string& path) : path_(path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw FlashError(fmt::format("Cannot use {}: {}", path, os_text(errno)));
    }
    block_device_ = S_ISBLK(st.st_mode);
    if (!block_device_ && !S_ISREG(st.st_mode)) {
        throw FlashError(fmt::format("{} is neither a block device nor a file", path));
    }
    if (block_device_) {
        // Runs before any open for writing, so a mounted device gets a message naming its mount
        // point.
        refuse_if_mounted(st.st_rdev);
    }
    // O_EXCL on a block device fails while the kernel or another program
    // holds it (a mount that appeared since the check above, a RAID, a map).
    const int exclusive = block_device_ ? O_EXCL : 0;
    direct_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT | exclusive);
    // EINVAL on a regular file means its file system refuses O_DIRECT. The plain descriptor then
    // takes the direct one's place and direct_ stays false, which tells callers to drop the cache
    // before reading back.
    if (direct_fd_ < 0 && errno == EINVAL && !block_device_) {
        direct_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } else {
        direct_ = direct_fd_ >= 0;
    }
    if (direct_fd_ < 0) {
        // Saved first, because later calls may change errno.
        const int code = errno;
        if (code == EBUSY) {
            throw FlashError(fmt::format("{} is in use by another program or the system", path));
        }
        throw FlashError(fmt::format("Cannot open {}: {}", path, os_text(code)));
    }
    // Opened without O_EXCL, since the first descriptor already holds the exclusive claim and a
    // second one would be refused.
    buffered_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (buffered_fd_ < 0) {
        // The destructor does not run when a constructor throws, so the first descriptor is closed
        // here.
        const int code = errno;
        ::close(direct_fd_);
        throw FlashError(fmt::format("Cannot open {}: {}", path, os_text(code)));
    }
    if (block_device_) {
        int logical_block = 512;
        ::ioctl(direct_fd_, BLKGETSIZE64, &size_);
        ::ioctl(direct_fd_, BLKSSZGET, &logical_block);
        // Only ever raises the default: 512-byte sectors keep 4096.
        alignment_ = std::max<std::size_t>(alignment_, static_cast<std::size_t>(logical_block));
    } else {
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
}

Target::~Target() {
    ::close(direct_fd_);
    ::close(buffered_fd_);
}

void Target::refuse_if_mounted(dev_t device) const {
    for (const auto& entry : parse_mounts(read_file("/proc/self/mounts"))) {
        struct stat st {};
        // Sources such as "proc" or "tmpfs" are no paths and are passed over. With 8:0 as the
        // target, a mounted 8:1 matches through its disk; a target that is itself a partition is
        // not stopped by a mounted neighbour.
        if (entry.source.starts_with('/') && ::stat(entry.source.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode) && (st.st_rdev == device || whole_disk_of(st.st_rdev) == device)) {
            throw FlashError(fmt::format("{} is mounted ({} on {}): unmount it first", path_,
                                         entry.source, entry.mount_point));
        }
    }
}

// On a block device a punched hole is the device's zero-out without the
// kernel's fallback to writing: it fails where the device has no command.
bool Target::zero_natively(std::uint64_t offset, std::uint64_t length) {
    // Punching a hole requires FALLOC_FL_KEEP_SIZE with it. Any failure gives false, not an
    // exception, so the caller can zero the range another way.
    return ::fallocate(block_device_ ? direct_fd_ : buffered_fd_,
                       FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                       static_cast<off_t>(length)) == 0;
}

void Target::sync() {
    // Both descriptors share one inode: one flush covers both.
    if (::fdatasync(buffered_fd_) != 0) {
        throw FlashError(fmt::format("Cannot flush {}: {}", path_, os_text(errno)));
    }
}

// Offset and length 0 mean the whole target. Pages not yet written out are not dropped, so sync()
// has to come first.
void Target::drop_cache() {
    ::posix_fadvise(buffered_fd_, 0, 0, POSIX_FADV_DONTNEED);
}

// A failure here is only noted on stderr and does not throw; regular files are passed over.
void Target::reread_partition_table() {
    if (block_device_ && ::ioctl(direct_fd_, BLKRRPART) != 0) {
        // A device without partition support (a plain loop device) has
        // nothing to re-read; the data is written all the same.
        std::fprintf(stderr, "Note: the partition table of %s was not re-read: %s\n", path_.c_str(),
                     os_text(errno).c_str());
    }
}

}  // namespace hotspot::flasher
