#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/device_unmount.hpp"
#include "process/process.hpp"
#include "process/subprocess.hpp"

namespace hotspot {

// Failure messages show what stays mounted.
inline void PrintTo(const MountedVolume& volume, std::ostream* out) {
    *out << volume.device << " on";
    for (const auto& point : volume.mount_points) {
        *out << " " << point;
    }
}

}  // namespace hotspot

// Stand-in SD cards for the writer's tests: loop devices over sparse files,
// partitioned with sfdisk and mounted for real. Everything is undone by the
// destructors, so a failing test leaves no device or mount behind.
namespace hotspot::testing {

inline bool running_as_root() {
    return ::geteuid() == 0;
}

// Runs a command to its end without logging; throws when it fails.
inline std::vector<std::string> run_checked(const Command& command) {
    return subprocess_pretty_check_call(command, nullptr).lines;
}

inline std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// Replaces the file's content.
inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& file, std::uint64_t offset,
                              std::size_t size) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A file of `mib` MiB of random data throughout, with no hole: an image
// that takes the flasher long enough to write for a test to stop it.
inline void write_dense_file(const std::filesystem::path& file, int mib, unsigned seed = 9) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string block = random_bytes(std::size_t{4} << 20, seed);
    for (int i = 0; i < mib / 4; ++i) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// A sparse file of `size` bytes: a blank card of that size.
inline void make_sparse_file(const std::filesystem::path& file, std::uint64_t size) {
    std::ofstream(file, std::ios::binary).close();
    std::filesystem::resize_file(file, size);
}

// Writes a partition table (an sfdisk script) onto a disk and tells the
// kernel about it from user space: partx works where the kernel itself
// cannot read the table (some kernels are built without the MBR parser).
inline void partition(const std::string& device, const std::string& sfdisk_script) {
    SubprocessOptions options;
    options.stdin_pipe = true;
    options.stdout_mode = Output::discard;
    options.stderr_mode = Output::discard;
    Subprocess sfdisk({"sfdisk", "--quiet", "--no-reread", device}, options);
    sfdisk.write_stdin(sfdisk_script);
    sfdisk.close_stdin();
    if (sfdisk.wait() != 0) {
        throw std::runtime_error("sfdisk failed on " + device);
    }
    run_checked({"partx", "--update", device});
}

class LoopDevice {
  public:
    explicit LoopDevice(const std::filesystem::path& backing_file)
        : path_(run_checked({"losetup", "--find", "--show", backing_file.string()}).at(0)) {}
    ~LoopDevice() {
        subprocess_pretty_call({"partx", "--delete", path_}, nullptr);
        subprocess_pretty_call({"losetup", "--detach", path_}, nullptr);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    const std::string& path() const { return path_; }
    std::string partition_path(int number) const { return path_ + "p" + std::to_string(number); }

  private:
    std::string path_;
};

class Mount {
  public:
    Mount(const std::string& device, std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        run_checked({"mount", device, folder_.string()});
    }
    ~Mount() { subprocess_pretty_call({"umount", folder_.string()}, nullptr); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

  private:
    std::filesystem::path folder_;
};

// A card as a desktop leaves it after insertion: one FAT-type partition
// (type c) holding a file system, mounted. exFAT stands in for FAT: this
// kernel has no FAT driver, and its FUSE mount is unmounted like any other.
class MountedCard {
  public:
    MountedCard(const std::filesystem::path& folder, std::uint64_t size)
        : loop_(blank_card(folder / "card", size)), mount_point_(folder / "card-volume") {
        partition(loop_.path(), "label: dos\n,,c\n");
        run_checked({"mkfs.exfat", partition_path()});
        mount_.emplace(partition_path(), mount_point_);
    }

    const std::string& path() const { return loop_.path(); }
    std::string partition_path() const { return loop_.partition_path(1); }
    const std::filesystem::path& mount_point() const { return mount_point_; }

  private:
    static std::filesystem::path blank_card(const std::filesystem::path& file, std::uint64_t size) {
        make_sparse_file(file, size);
        return file;
    }

    LoopDevice loop_;
    std::filesystem::path mount_point_;
    std::optional<Mount> mount_;  // goes before the loop device
};

// The processes whose command line holds `text` (a test's unique path).
inline std::vector<int> processes_mentioning(const std::string& text) {
    std::vector<int> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        if (cmdline.find(text) != std::string::npos) {
            pids.push_back(std::stoi(name));
        }
    }
    return pids;
}

}  // namespace hotspot::testing
