/*
 * Builds partitioned disk images with external tools, packs them into ZIP archives and opens
 * finished images through loop devices to inspect them. The third partition, exFAT, can be reached
 * in two ways. DataPartition computes its byte range with get_start_offset, as make_master_image
 * does when it lays the image out, while ImageDisk relies on the partition table in the image.
 * Both hold kernel state (loop device, partition entries, mount) that has to be released in
 * reverse order of its creation.
 */
#include "support/build_fixtures.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "host/mount.hpp"
#include "process/subprocess.hpp"
#include "support/card_fixtures.hpp"

namespace hotspot::testing {

namespace fs = std::filesystem;

void make_master_image(const fs::path& image, std::uint64_t size, std::uint64_t root_size) {
    make_sparse_file(image, size);
    const PartitionRange range = get_start_offset(root_size, size);
    // The table counts 512-byte sectors. A range at byte 22020096 gives sector 43008, which leaves
    // 43008 - 10240 = 32768 sectors (16 MiB) for the root partition. The subtraction is unsigned,
    // so the range must start beyond sector 10240.
    const std::uint64_t data_sector = range.offset / 512;
    SubprocessOptions options;
    options.stdin_pipe = true;
    options.stdout_mode = Output::discard;
    options.stderr_mode = Output::discard;
    Subprocess sfdisk({"sfdisk", "--quiet", image.string()}, options);
    sfdisk.write_stdin(
        fmt::format("label: dos\nstart=2048, size=8192, type=c\nstart=10240, size={}, type=83\n"
                    "start={}, size={}, type=7\n",
                    data_sector - 10240, data_sector, range.size / 512));
    // sfdisk reads its script up to end of input, so the pipe must close before wait(), or each
    // side would wait for the other.
    sfdisk.close_stdin();
    if (sfdisk.wait() != 0) {
        throw std::runtime_error("sfdisk failed on the master image");
    }
    // Formats the same range the table gives partition 3, so file system and partition coincide.
    data_partition_access(Platform::on_linux, LinuxMountWay::root, std::chrono::milliseconds(0))
        ->format(image, nullptr, range);
}

void zip_image(const fs::path& image, const std::string& member, const fs::path& zip) {
    int error = 0;
    zip_t* archive = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error(
            fmt::format("cannot create {}: libzip error {}", zip.string(), error));
    }
    // libzip only notes the path here and reads the file during zip_close, so the image must stay
    // in place until then.
    zip_source_t* source = zip_source_file(archive, image.c_str(), 0, -1);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, member.c_str(), source, ZIP_FL_OVERWRITE);
    // A null source also arrives here as -1; zip_discard then drops the archive without writing
    // it.
    if (index < 0) {
        zip_discard(archive);
        throw std::runtime_error(fmt::format("cannot add {} to {}", image.string(), zip.string()));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    if (zip_close(archive) != 0) {
        throw std::runtime_error(fmt::format("cannot write {}", zip.string()));
    }
    // Reached only once the archive is written; after a failure the image is still there.
    fs::remove(image);
}

std::vector<std::string> image_files(const fs::path& build_dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(build_dir)) {
        // Only the last extension counts: "a.img" is listed, "a.img.zip" is not.
        if (entry.path().extension() == ".img") {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

DataPartition::DataPartition(const fs::path& image, std::uint64_t root_size, fs::path folder)
    : folder_(std::move(folder)) {
    // root_size must be the one the image was laid out with, or the loop device covers the wrong
    // bytes.
    const PartitionRange range = get_start_offset(root_size, fs::file_size(image));
    device_ = run_checked({"losetup", "--find", "--show", "--read-only", "--offset",
                           std::to_string(range.offset), "--sizelimit", std::to_string(range.size),
                           image.string()})
                  .at(0);
    fs::create_directories(folder_);
    try {
        run_checked({"mount", "-t", "exfat", "-o", "ro", device_, folder_.string()});
    } catch (...) {
        // A constructor that throws gets no destructor call, so the device is detached here.
        subprocess_pretty_call({"losetup", "--detach", device_}, nullptr);
        throw;
    }
}

DataPartition::~DataPartition() {
    // The mount keeps the device busy, so it goes first.
    subprocess_pretty_call({"umount", folder_.string()}, nullptr);
    subprocess_pretty_call({"losetup", "--detach", device_}, nullptr);
}

std::vector<std::string> DataPartition::tree() const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        paths.push_back(fs::relative(entry.path(), folder_).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

namespace {

ImageDisk::Check run_for_check(const Command& command) {
    SubprocessOptions options;
    options.stderr_mode = Output::merge;
    Subprocess process(command, options);
    ImageDisk::Check check;
    // Reads the output to its end before waiting, so a full pipe cannot stall the command. A
    // non-zero status is returned, not thrown.
    process.read_lines(
        [&](Subprocess::Stream, const std::string& line) { check.output += line + "\n"; });
    check.status = process.wait();
    return check;
}

}  // namespace

ImageDisk::ImageDisk(const fs::path& image_or_device) {
    if (fs::is_block_file(image_or_device)) {
        device_ = image_or_device.string();
    } else {
        device_ = run_checked({"losetup", "--find", "--show", image_or_device.string()}).at(0);
        // Only a loop device attached here is detached later; a block device passed in stays
        // attached.
        own_loop_ = true;
    }
    // Partitions from user space: some kernels cannot read the table.
    run_checked({"partx", "--update", device_});
}

ImageDisk::~ImageDisk() {
    subprocess_pretty_call({"partx", "--delete", device_}, nullptr);
    if (own_loop_) {
        subprocess_pretty_call({"losetup", "--detach", device_}, nullptr);
    }
}

ImageDisk::Check ImageDisk::verify_table() const {
    return run_for_check({"sfdisk", "--verify", device_});
}

ImageDisk::Check ImageDisk::check_data() const {
    // Partition nodes take a "p" when the disk's name ends in a digit: /dev/loop0 gives
    // /dev/loop0p3.
    return run_for_check({"fsck.exfat", "-n", device_ + "p3"});
}

std::vector<std::string> ImageDisk::data_tree(const fs::path& folder,
                                              std::map<std::string, std::string>* contents) const {
    fs::create_directories(folder);
    run_checked({"mount", "-t", "exfat", "-o", "ro", device_ + "p3", folder.string()});
    std::vector<std::string> paths;
    try {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            paths.push_back(fs::relative(entry.path(), folder).string());
            if (contents != nullptr && entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                (*contents)[paths.back()] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
    } catch (...) {
        subprocess_pretty_call({"umount", folder.string()}, nullptr);
        throw;
    }
    subprocess_pretty_call({"umount", folder.string()}, nullptr);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace hotspot::testing
