#include <fmt/format.h>
#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <map>
#include <system_error>
#include <utility>

#include "archive/archive.hpp"
#include "archive/archive_reading.hpp"
#include "archive/pending_file.hpp"
#include "archive/sparse_file.hpp"
#include "util/files.hpp"
#include "util/platform.hpp"

// ZIP files are extracted in this process: members are streamed, checked and
// written with holes for their runs of zeros.

namespace fs = std::filesystem;

namespace hotspot {
namespace {

using archive_reading::ArchivePtr;
using archive_reading::member_name;
using archive_reading::new_reader;
using archive_reading::next_member;
using archive_reading::open_reader;
using archive_reading::raise_archive_error;

// Written in the same pieces as read_block_size, for the same reasons.
constexpr std::size_t write_chunk_size = std::size_t{1} << 20;

// A ZIP file read through its central directory, so that members we do not
// want are skipped by seeking, not decompressed.
ArchivePtr open_zip(const fs::path& archive_fpath, bool own_crc_check = false) {
    ArchivePtr zip = new_reader();
    archive_read_support_format_zip_seekable(zip.get());
    if (own_crc_check &&
        archive_read_set_format_option(zip.get(), "zip", "ignorecrc32", "1") != ARCHIVE_OK) {
        raise_archive_error(zip.get(), archive_fpath);
    }
    open_reader(zip.get(), archive_fpath);
    return zip;
}

// What the ZIP's central directory records for one member.
struct RecordedMember {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

// Read with libzip, which gives the recorded CRC-32 that libarchive keeps to
// itself; nothing when libzip cannot find the member or its CRC.
std::optional<RecordedMember> recorded_member(const fs::path& archive_fpath,
                                              const std::string& name) {
    int error = 0;
    zip_t* za = zip_open(archive_fpath.string().c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        return std::nullopt;
    }
    std::optional<RecordedMember> found;
    zip_stat_t st;
    zip_stat_init(&st);
    const zip_int64_t index = zip_name_locate(za, name.c_str(), 0);
    if (index >= 0 && zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_CRC) != 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        found = RecordedMember{st.crc, st.size};
    }
    zip_discard(za);
    return found;
}

// The CRC-32 of a member as it is written. A run of zeros is folded in from
// the CRC of as many zeros, computed once per run length: disk images are
// mostly zeros, and checking them byte by byte was the bulk of extracting one.
// Data goes through libdeflate's CRC, which uses the processor's carry-less
// multiply where zlib's does not.
class CrcCheck {
  public:
    void add(const char* data, std::size_t size, bool zeros) {
        if (zeros) {
            add_zeros(size);
            return;
        }
        // The same CRC as zlib's, several times faster on this scale.
        crc_ = libdeflate_crc32(static_cast<std::uint32_t>(crc_), data, size);
    }
    void add_zeros(std::uint64_t size) {
        while (size > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20));
            auto known = zero_crcs_.find(step);
            if (known == zero_crcs_.end()) {
                const std::vector<Bytef> zero(step, 0);
                known = zero_crcs_.emplace(step, crc32_z(0, zero.data(), step)).first;
            }
            crc_ = crc32_combine(crc_, known->second, static_cast<z_off_t>(step));
            size -= step;
        }
    }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

  private:
    uLong crc_ = crc32(0, nullptr, 0);
    std::map<std::size_t, uLong> zero_crcs_;
};

fs::path path_from_utf8(const std::string& name) {
#ifdef _WIN32
    return fs::path(std::u8string(name.begin(), name.end()));
#else
    return {name};  // names are bytes here, whatever their encoding
#endif
}

// ZIP members are extracted as files or folders, whatever they claim to be,
// so their names are all the safety check needs.
ArchiveMember zip_member(std::string name) {
    ArchiveMember member;
    member.name = std::move(name);
    return member;
}

// Streams the current member's data into `out`, which the caller commits.
// A damaged member (bad CRC, truncated data) raises. With `recorded`, the
// CRC is checked here rather than by libarchive.
void write_member(archive* zip, archive_entry* entry, PendingFile& out, std::vector<char>& buffer,
                  const fs::path& archive_fpath,
                  const std::optional<RecordedMember>& recorded = std::nullopt) {
    CrcCheck check;
    std::uint64_t written = 0;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        // What a plain ZIP reader does with a stored link: its text as content.
        const std::string target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
        check.add(target.data(), target.size(), false);
        out.write(target.data(), target.size());
        written = target.size();
    }
    // Blocks are taken where libarchive inflated them: no copy. Writes then
    // come in its block size at most (the runs of data between blocks of
    // zeros), which only a FUSE file system minds, and unzip_file never
    // writes onto one; members placed there are copied into 1 MiB pieces
    // instead.
    while (recorded) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(zip, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            raise_archive_error(zip, archive_fpath);
        }
        if (offset < 0 || static_cast<std::uint64_t>(offset) < written) {
            raise_archive_error(zip, archive_fpath);
        }
        if (const auto gap = static_cast<std::uint64_t>(offset) - written; gap > 0) {
            // A block further on: the bytes between are zeros.
            check.add_zeros(gap);
            out.skip(gap);
            written += gap;
        }
        if (size == 0) {
            continue;
        }
        const auto* data = static_cast<const char*>(block);
        const bool zeros = all_zeros(data, size);
        check.add(data, size, zeros);
        if (zeros) {
            out.skip(size);
        } else {
            out.write(data, size);
        }
        written += size;
    }
    while (!recorded) {
        const la_ssize_t n = archive_read_data(zip, buffer.data(), buffer.size());
        if (n < 0) {
            raise_archive_error(zip, archive_fpath);
        }
        if (n == 0) {
            break;
        }
        out.write(buffer.data(), static_cast<std::size_t>(n));
    }
    if (recorded && (written != recorded->size || check.crc() != recorded->crc)) {
        throw std::runtime_error(fmt::format("{}: ZIP member {} is damaged (CRC-32 mismatch)",
                                             archive_fpath.string(),
                                             archive_entry_pathname(entry)));
    }
}

// write_member into a new file at `out_path`, which appears only once whole.
void write_member_file(archive* zip, archive_entry* entry, const fs::path& out_path,
                       std::vector<char>& buffer, const fs::path& archive_fpath,
                       const std::optional<RecordedMember>& recorded = std::nullopt) {
    fs::create_directories(out_path.parent_path());
    PendingFile out(out_path);
    write_member(zip, entry, out, buffer, archive_fpath, recorded);
    out.commit();
}

bool is_directory_member(archive_entry* entry, const std::string& name) {
    return archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
}

// Refuses the archive before anything is written when a member would land
// outside the destination.
void check_zip_member(const std::string& name) {
    check_archive_members({zip_member(name)}, platform() == Platform::on_win32);
}

}  // namespace

fs::path unzip_file(const fs::path& archive_fpath, const std::string& src_fname,
                    const fs::path& build_folder, const std::optional<fs::path>& dest_fpath) {
    // The member is usually a disk image: its CRC is checked here, quickly
    // over its runs of zeros. When libzip cannot tell the recorded CRC,
    // libarchive checks it as for every other member.
    const auto recorded = recorded_member(archive_fpath, src_fname);
    ArchivePtr zip = open_zip(archive_fpath, recorded.has_value());
    archive_entry* entry = nullptr;
    while (next_member(zip.get(), &entry, archive_fpath)) {
        if (member_name(entry) != src_fname) {
            continue;
        }
        check_zip_member(src_fname);
        fs::path out_path = build_folder / path_from_utf8(src_fname);
        if (is_directory_member(entry, src_fname)) {
            fs::create_directories(out_path);
        } else {
            std::vector<char> buffer(write_chunk_size);
            write_member_file(zip.get(), entry, out_path, buffer, archive_fpath, recorded);
        }
        if (!dest_fpath) {
            return out_path;
        }
        move_file(out_path, *dest_fpath);
        return *dest_fpath;
    }
    throw std::runtime_error(fmt::format("There is no item named '{}' in the archive", src_fname));
}

std::vector<ZipMemberInfo> zip_members(const fs::path& archive_fpath) {
    int error = 0;
    zip_t* za = zip_open(archive_fpath.string().c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        const std::string reason = zip_error_strerror(&details);
        zip_error_fini(&details);
        throw std::runtime_error(
            fmt::format("{} is not a readable ZIP file: {}", archive_fpath.string(), reason));
    }
    std::vector<ZipMemberInfo> members;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_NAME) != 0) {
            members.push_back({st.name, (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0});
        }
    }
    zip_discard(za);
    return members;
}

void unzip_member(const fs::path& archive_fpath, const std::string& member, PendingFile& out) {
    const auto recorded = recorded_member(archive_fpath, member);
    ArchivePtr zip = open_zip(archive_fpath, recorded.has_value());
    archive_entry* entry = nullptr;
    while (next_member(zip.get(), &entry, archive_fpath)) {
        if (member_name(entry) == member && !is_directory_member(entry, member)) {
            std::vector<char> buffer(write_chunk_size);
            write_member(zip.get(), entry, out, buffer, archive_fpath, recorded);
            return;
        }
    }
    throw std::runtime_error(fmt::format("There is no item named '{}' in the archive", member));
}

std::string read_zip_member_head(const fs::path& archive_fpath, const std::string& member,
                                 std::size_t size) {
    ArchivePtr zip = open_zip(archive_fpath);
    archive_entry* entry = nullptr;
    while (next_member(zip.get(), &entry, archive_fpath)) {
        if (member_name(entry) != member) {
            continue;
        }
        // Stopping early leaves the CRC unchecked: the head alone is asked for.
        std::string head(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            const la_ssize_t n = archive_read_data(zip.get(), head.data() + got, size - got);
            if (n < 0) {
                raise_archive_error(zip.get(), archive_fpath);
            }
            if (n == 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        head.resize(got);
        return head;
    }
    throw std::runtime_error(fmt::format("There is no item named '{}' in the archive", member));
}

void unzip_archive(const fs::path& archive_fpath, const fs::path& dest_folder) {
    // Every name is checked first, so that a refused archive writes nothing.
    {
        ArchivePtr zip = open_zip(archive_fpath);
        archive_entry* entry = nullptr;
        std::vector<ArchiveMember> members;
        while (next_member(zip.get(), &entry, archive_fpath)) {
            members.push_back(zip_member(member_name(entry)));
        }
        check_archive_members(members, platform() == Platform::on_win32);
    }
    ArchivePtr zip = open_zip(archive_fpath);
    archive_entry* entry = nullptr;
    std::vector<char> buffer(write_chunk_size);
    fs::create_directories(dest_folder);
    while (next_member(zip.get(), &entry, archive_fpath)) {
        const std::string name = member_name(entry);
        const fs::path out_path = dest_folder / path_from_utf8(name);
        if (is_directory_member(entry, name)) {
            fs::create_directories(out_path);
        } else {
            write_member_file(zip.get(), entry, out_path, buffer, archive_fpath);
        }
    }
}

}  // namespace hotspot
