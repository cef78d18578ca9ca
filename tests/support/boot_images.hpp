#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "process/process.hpp"
#include "process/subprocess.hpp"

// Raw disk images laid out as Raspberry Pi OS images are, made by the real
// sfdisk, mkfs.vfat and mkfs.ext4 on sparse files (a 512 MiB partition takes
// a few hundred KiB), and partition 1 seen through a read-only loop device
// by tools the program does not use: fsck.fat, and 7-Zip's FAT reader in
// place of a mount (this kernel has no FAT driver).
namespace hotspot::testing {

inline constexpr std::uint64_t kBootStartSector = 16384;

struct BootImageLayout {
    std::string table_type = "c";  // partition 1's type, as sfdisk takes it
    // What partition 1 holds: "fat32", "fat16", "ext4" or nothing ("").
    std::string contents = "fat32";
    std::string label = "bootfs";
    std::uint64_t sectors = 1048576;  // 512 MiB
};

inline void run_sfdisk(const std::filesystem::path& image, const std::string& script) {
    SubprocessOptions options;
    options.stdin_pipe = true;
    options.stdout_mode = Output::discard;
    options.stderr_mode = Output::discard;
    // A file has no kernel table to update; telling it costs sfdisk 0.25 s.
    Subprocess sfdisk({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image.string()},
                      options);
    sfdisk.write_stdin(script);
    sfdisk.close_stdin();
    if (sfdisk.wait() != 0) {
        throw std::runtime_error("sfdisk failed on " + image.string());
    }
}

// `layout` as partition 1, a 64 MiB ext4 partition 2 after it, and 4 MiB
// to spare at the end.
inline std::filesystem::path make_boot_image(const std::filesystem::path& folder,
                                             const BootImageLayout& layout = {}) {
    auto image = folder / "plain.img";
    const std::uint64_t root_start = kBootStartSector + layout.sectors;
    const std::uint64_t root_sectors = 131072;
    const std::uint64_t size = (root_start + root_sectors) * 512 + 4194304;
    std::filesystem::remove(image);
    std::ofstream(image).close();
    std::filesystem::resize_file(image, size);
    run_sfdisk(image, fmt::format("label: dos\nstart={}, size={}, type={}\nstart={}, size={}, "
                                  "type=83\n",
                                  kBootStartSector, layout.sectors, layout.table_type, root_start,
                                  root_sectors));
    const std::string kib = std::to_string(layout.sectors / 2);
    const std::string offset = std::to_string(kBootStartSector);
    if (layout.contents == "fat32" || layout.contents == "fat16") {
        Command mkfs{"mkfs.vfat", "-F", layout.contents.substr(3), "--offset", offset};
        if (!layout.label.empty()) {
            mkfs.insert(mkfs.end(), {"-n", layout.label});
        }
        mkfs.insert(mkfs.end(), {image.string(), kib});
        subprocess_pretty_check_call(mkfs, nullptr);
    } else if (layout.contents == "ext4") {
        subprocess_pretty_check_call(
            {"mkfs.ext4", "-q", "-F", "-E", "offset=" + std::to_string(kBootStartSector * 512),
             image.string(), kib + "k"},
            nullptr);
    }
    subprocess_pretty_check_call({"mkfs.ext4", "-q", "-F", "-L", "rootfs", "-E",
                                  "offset=" + std::to_string(root_start * 512), image.string(),
                                  std::to_string(root_sectors / 2) + "k"},
                                 nullptr);
    return image;
}

// Partition 1 of an image on a read-only loop device (root only), detached
// when the scope ends.
class BootPartitionDevice {
  public:
    BootPartitionDevice(const std::filesystem::path& image, std::uint64_t sectors) {
        const auto lines =
            subprocess_pretty_check_call(
                {"losetup", "--read-only", "--offset", std::to_string(kBootStartSector * 512),
                 "--sizelimit", std::to_string(sectors * 512), "--find", "--show", image.string()},
                nullptr)
                .lines;
        if (lines.empty()) {
            throw std::runtime_error("losetup named no device");
        }
        device_ = lines.back();
    }
    ~BootPartitionDevice() { subprocess_pretty_call({"losetup", "--detach", device_}, nullptr); }
    BootPartitionDevice(const BootPartitionDevice&) = delete;
    BootPartitionDevice& operator=(const BootPartitionDevice&) = delete;

    // `fsck.fat -n`: status 0 when it found nothing to repair.
    CallResult check() const {
        return subprocess_pretty_call({"fsck.fat", "-n", device_}, nullptr);
    }

    // Every file of the root folder, extracted by 7-Zip into `folder`, by
    // the name it shows (as the Linux FAT driver would: lower-case flags
    // honoured).
    std::map<std::string, std::string> files(const std::filesystem::path& folder) const {
        subprocess_pretty_check_call({"7zz", "x", "-y", "-bd", "-o" + folder.string(), device_},
                                     nullptr);
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            files[entry.path().filename().string()] = content.str();
        }
        return files;
    }

  private:
    std::string device_;
};

}  // namespace hotspot::testing
