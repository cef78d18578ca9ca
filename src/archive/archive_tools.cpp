#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "archive/archive.hpp"
#include "archive/archive_reading.hpp"
#include "process/process.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

// Tar files are unpacked by the system's tar, or by 7-Zip's console program on
// Windows, run as child processes once their member names have been checked.

namespace fs = std::filesystem;

namespace hotspot {
namespace {

std::mutex tools_mutex;
std::optional<fs::path> tools_folder_override;

bool is_compressed_tar(const std::string& fname) {
    return fname.ends_with(".tar.bz2") || fname.ends_with(".tar.gz") || fname.ends_with(".tar.xz");
}

ArchiveMember describe(archive_entry* entry) {
    ArchiveMember member;
    member.name = archive_reading::member_name(entry);
    if (const char* target = archive_entry_hardlink(entry)) {
        member.kind = ArchiveMember::Kind::hardlink;
        member.link = target;
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
        member.kind = ArchiveMember::Kind::symlink;
        const char* target = archive_entry_symlink(entry);
        member.link = target != nullptr ? target : "";
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
        member.kind = ArchiveMember::Kind::directory;
    }
    return member;
}

fs::path sevenzip_folder() {
    std::lock_guard lock(tools_mutex);
    return tools_folder_override.value_or(settings().data_dir);
}

// 7-Zip cannot unpack a compressed tar in one run: one process decompresses
// to its standard output, which a second one unpacks as a tar stream. No
// intermediate .tar file touches the disk.
void unarchive_in_one_pass(const fs::path& archive_fpath, const fs::path& dest_folder,
                           Logger* logger) {
    const std::string sevenzip = sevenzip_path().string();
    const Command decompress{sevenzip, "x", "-so", archive_fpath.string()};
    const Command unpack{sevenzip, "x", "-si", "-ttar", "-o" + dest_folder.string()};

    SubprocessOptions decompressing;
    decompressing.stdout_mode = Output::capture;
    decompressing.stderr_mode = Output::inherit;
    decompressing.startup = startup_info_args();
    Subprocess decompressor = start_logged(decompress, decompressing, logger);

    SubprocessOptions unpacking;
    unpacking.stdin_from = &decompressor;
    unpacking.stdout_mode = Output::capture;
    unpacking.stderr_mode = Output::merge;
    unpacking.startup = startup_info_args();
    Subprocess unpacker = start_logged(unpack, unpacking, logger);

    unpacker.read_lines([&](Subprocess::Stream, const std::string& line) {
        if (logger != nullptr) {
            // Output lines come as valid UTF-8 with U+FFFD for each
            // undecodable byte sequence; this log wants those bytes gone.
            logger->raw_std(erase_all(line, replacement_character) + "\n");
        }
    });
    decompressor.wait();  // its status says nothing the unpacker's does not
    if (unpacker.wait() != 0) {
        throw CheckCallException(fmt::format("Process {} failed", list_form(unpack)));
    }
}

}  // namespace

bool is_supported_archive(const std::string& fname) {
    return fname.ends_with(".zip") || fname.ends_with(".tar") || is_compressed_tar(fname);
}

fs::path sevenzip_path() {
    return sevenzip_folder() / "7za.exe";
}

fs::path tar_path() {
    return platform() == Platform::on_darwin ? "/usr/bin/tar" : "/bin/tar";
}

std::optional<fs::path> set_archive_tools_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(tools_mutex);
    return std::exchange(tools_folder_override, std::move(folder));
}

void unarchive(const fs::path& archive_fpath, const fs::path& dest_folder, Logger* logger) {
    const std::string fname = archive_fpath.string();
    if (!is_supported_archive(fname)) {
        throw std::runtime_error(fmt::format("Archive format extraction not supported: {}", fname));
    }
    if (fname.ends_with(".zip")) {
        unzip_archive(archive_fpath, dest_folder);
        return;
    }
    const bool windows = platform() == Platform::on_win32;
    check_archive_members(read_tar_members(archive_fpath), windows);
    if (windows && is_compressed_tar(fname)) {
        unarchive_in_one_pass(archive_fpath, dest_folder, logger);
    } else if (windows) {
        subprocess_pretty_check_call(
            {sevenzip_path().string(), "x", "-o" + dest_folder.string(), fname}, logger);
    } else {
        // -m: files get the time of extraction; -o: they belong to us, which
        // also keeps a root run from trying chown on exFAT.
        subprocess_pretty_check_call(
            {tar_path().string(), "-C", dest_folder.string(), "-x", "-m", "-o", "-f", fname},
            logger);
    }
}

std::vector<ArchiveMember> read_tar_members(const fs::path& archive_fpath) {
    archive_reading::ArchivePtr tar = archive_reading::new_reader();
    archive_read_support_filter_all(tar.get());
    archive_read_support_format_tar(tar.get());
    archive_read_support_format_gnutar(tar.get());
    archive_reading::open_reader(tar.get(), archive_fpath);
    std::vector<ArchiveMember> members;
    archive_entry* entry = nullptr;
    // Reading the next header skips the data (by seeking when uncompressed).
    while (archive_reading::next_member(tar.get(), &entry, archive_fpath)) {
        members.push_back(describe(entry));
    }
    return members;
}

}  // namespace hotspot
