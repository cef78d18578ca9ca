/*
 * Finds how many bytes a path holds, going by the kind of file stat() reports. A regular file
 * gives its length; a disk is opened read-only and asked through the platform's ioctl, or by a
 * seek to its end on other systems. A Linux block device that cannot be opened is looked up in
 * sysfs instead.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "host/device_size.hpp"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/sysmacros.h>
#endif
#ifdef __APPLE__
#include <sys/disk.h>
#endif

namespace hotspot {
namespace {

std::runtime_error size_error(const std::filesystem::path& device, const std::string& reason) {
    return std::runtime_error(
        fmt::format("cannot read the size of {}: {}", device.string(), reason));
}

// The size the kernel gives an open disk.
std::optional<std::uint64_t> disk_size(int fd) {
#if defined(__linux__)
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) == 0) {
        return size;
    }
#elif defined(__APPLE__)
    std::uint32_t block_size = 0;
    std::uint64_t block_count = 0;
    if (::ioctl(fd, DKIOCGETBLOCKSIZE, &block_size) == 0 &&
        ::ioctl(fd, DKIOCGETBLOCKCOUNT, &block_count) == 0) {
        // The count is in blocks: 512 bytes times 62,333,952 blocks is 31,914,983,424 bytes.
        return std::uint64_t{block_size} * block_count;
    }
#else
    if (const off_t end = ::lseek(fd, 0, SEEK_END); end >= 0) {
        return static_cast<std::uint64_t>(end);
    }
#endif
    return std::nullopt;
}

// A user who may not open the card (no root, not in the disk group) can
// still read its size from sysfs, in 512-byte sectors whatever the device.
std::optional<std::uint64_t> sysfs_size([[maybe_unused]] const struct stat& st) {
#ifdef __linux__
    std::ifstream in(
        fmt::format("/sys/dev/block/{}:{}/size", major(st.st_rdev), minor(st.st_rdev)));
    std::uint64_t sectors = 0;
    // Extraction fails on a missing file as well as on text that is no number. 2,097,152 sectors
    // give 1,073,741,824 bytes.
    if (in >> sectors) {
        return sectors * 512;
    }
#endif
    return std::nullopt;
}

}  // namespace

std::uint64_t get_device_size(const std::filesystem::path& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        throw size_error(device, std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) {
        return static_cast<std::uint64_t>(st.st_size);
    }
    // Character devices pass too, since macOS also offers its disks raw, as /dev/rdiskN.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        throw size_error(device, "neither a disk nor a file");
    }
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Kept before the sysfs attempt, which may overwrite errno; the message must give the
        // reason open() failed.
        const int error = errno;
        if (const auto size = S_ISBLK(st.st_mode) ? sysfs_size(st) : std::nullopt) {
            return *size;
        }
        throw size_error(device, std::strerror(error));
    }
    const auto size = disk_size(fd);
    // Read before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    if (!size) {
        throw size_error(device, std::strerror(error));
    }
    return *size;
}

}  // namespace hotspot
