/*
 * Turns a list of in-memory members into a real archive file through libarchive. The small
 * factories fill an ArchiveItem with content or a link target; make_archive takes container and
 * compression from the file name, then writes each item as a header with its data after it. A
 * failed format, header, data or close call ends the work with std::runtime_error, so a test does
 * not go on with a broken archive.
 */
#include "support/archive_maker.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace hotspot::testing {
namespace {

ArchiveItem item(const std::string& name, ArchiveItem::Kind kind, const std::string& data,
                 const std::string& link) {
    ArchiveItem out;
    out.name = name;
    out.kind = kind;
    out.data = data;
    out.link = link;
    return out;
}

// ARCHIVE_WARN counts as failure too. The error text belongs to the archive handle, so it is
// copied into the exception while the handle is still alive.
void check(archive* a, int rc) {
    if (rc != ARCHIVE_OK) {
        throw std::runtime_error(std::string("making a test archive: ") + archive_error_string(a));
    }
}

}  // namespace

ArchiveItem file_item(const std::string& name, const std::string& data) {
    return item(name, ArchiveItem::Kind::file, data, "");
}
ArchiveItem dir_item(const std::string& name) {
    return item(name, ArchiveItem::Kind::directory, "", "");
}
ArchiveItem symlink_item(const std::string& name, const std::string& target) {
    return item(name, ArchiveItem::Kind::symlink, "", target);
}
ArchiveItem hardlink_item(const std::string& name, const std::string& target) {
    return item(name, ArchiveItem::Kind::hardlink, "", target);
}

void make_archive(const std::filesystem::path& fpath, const std::vector<ArchiveItem>& items,
                  bool store) {
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    archive* a = writer.get();
    const std::string name = fpath.string();
    // The match is on the exact ending: "a.tar.gz" becomes a tar with gzip, "a.tar" a plain tar,
    // and "A.ZIP" is a tar as well.
    if (name.ends_with(".zip")) {
        check(a, archive_write_set_format_zip(a));
        if (store) {
            check(a, archive_write_set_options(a, "zip:compression=store"));
        }
    } else {
        check(a, archive_write_set_format_pax_restricted(a));
        if (name.ends_with(".gz")) {
            check(a, archive_write_add_filter_gzip(a));
        } else if (name.ends_with(".bz2")) {
            check(a, archive_write_add_filter_bzip2(a));
        } else if (name.ends_with(".xz")) {
            check(a, archive_write_add_filter_xz(a));
        }
    }
    check(a, archive_write_open_filename(a, name.c_str()));
    for (const auto& one : items) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry* e = entry.get();
        archive_entry_set_pathname(e, one.name.c_str());
        archive_entry_set_mtime(e, 1000000000, 0);  // 2001: older than any test run
        // Not ours: tar run as root would try to hand the files to this owner.
        archive_entry_set_uid(e, 1000);
        archive_entry_set_gid(e, 1000);
        switch (one.kind) {
            case ArchiveItem::Kind::file:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                // The header carries the size, so it has to be set before archive_write_header;
                // libarchive takes no more data than it announces.
                archive_entry_set_size(e, static_cast<la_int64_t>(one.data.size()));
                break;
            case ArchiveItem::Kind::directory:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_perm(e, 0755);
                break;
            case ArchiveItem::Kind::symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_perm(e, 0777);
                archive_entry_set_symlink(e, one.link.c_str());
                break;
            case ArchiveItem::Kind::hardlink:
                // A hard link is a regular entry with a target and no data of its own, so no size
                // is set.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_hardlink(e, one.link.c_str());
                break;
        }
        check(a, archive_write_header(a, e));
        // An item without data ends with its header. For the rest, a short count is a failure as
        // much as a negative one.
        if (!one.data.empty() && archive_write_data(a, one.data.data(), one.data.size()) !=
                                     static_cast<la_ssize_t>(one.data.size())) {
            throw std::runtime_error("making a test archive: cannot write data");
        }
    }
    // Closing writes the archive's tail, and doing it here lets check see an error that the
    // deleter would drop.
    check(a, archive_write_close(a));
}

}  // namespace hotspot::testing
