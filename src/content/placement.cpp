/*
 * Puts downloaded content from the cache folder onto the mounted data partition. Each
 * run_..._actions function handles one category: it checks the arguments, looks up the content
 * records and hands them to extract_and_move for archives or to a plain copy for single files.
 * Archives are unpacked into a temporary folder on the partition and then renamed into place. The
 * cached files must be there beforehand, as nothing here downloads. Errors are thrown and end the
 * category's work, and what was already placed stays.
 */
#include "content/placement.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "archive/archive.hpp"
#include "content/package_pictures.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace hotspot {
namespace {

// 1 MiB pieces: the data partition is often exFAT through FUSE, where each
// write call costs a round trip to the file-system process, while larger
// pieces fall out of the processor's cache between reading and writing.
constexpr std::size_t copy_chunk_size = std::size_t{1} << 20;

// Drops the result of fclose, which is fine for a file that was read. copy_file_and_mode closes
// its output itself to see that result.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

// Reads errno, so it must be called straight after the call that failed, before anything else can
// change it.
[[noreturn]] void raise_file_error(const char* what, const fs::path& fpath) {
    throw fs::filesystem_error(what, fpath, std::error_code(errno, std::generic_category()));
}

FilePtr open_file(const fs::path& fpath, bool for_writing) {
#ifdef _WIN32
    // Paths are wide strings on Windows, so the wide function is needed for names outside the code
    // page.
    std::FILE* file = ::_wfopen(fpath.c_str(), for_writing ? L"wb" : L"rb");
#else
    std::FILE* file = std::fopen(fpath.c_str(), for_writing ? "wb" : "rb");
#endif
    if (file == nullptr) {
        raise_file_error(for_writing ? "cannot create file" : "cannot open file", fpath);
    }
    // Reads and writes come in whole pieces already: one system call each.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return FilePtr(file);
}

// The file's bytes, then its permission bits where the file system keeps
// them: exFAT has none, and some drivers refuse a change with EPERM.
void copy_file_and_mode(const fs::path& src, const fs::path& dst) {
    // The source is opened first: if it is missing, the destination is neither created nor
    // emptied.
    FilePtr in = open_file(src, false);
    FilePtr out = open_file(dst, true);
    std::vector<char> buffer(copy_chunk_size);
    while (true) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
        if (n > 0 && std::fwrite(buffer.data(), 1, n, out.get()) != n) {
            raise_file_error("cannot write file", dst);
        }
        // A short read means the end or an error, and ferror tells which. A file of 2.5 MiB ends
        // on its third read with half a piece; one of exactly 2 MiB ends on a third read of 0
        // bytes, which writes nothing.
        if (n < buffer.size()) {
            if (std::ferror(in.get()) != 0) {
                raise_file_error("cannot read file", src);
            }
            break;
        }
    }
    // Closing can report a write that failed late, so its result is checked. `release` gives up
    // ownership first; otherwise the deleter would close the file a second time.
    if (std::fclose(out.release()) != 0) {
        raise_file_error("cannot write file", dst);
    }
    std::error_code error;
    fs::permissions(dst, fs::status(src).permissions(), error);
    // Only the refusal described above is passed over; any other error is thrown.
    if (error && error != std::errc::operation_not_permitted) {
        throw fs::filesystem_error("cannot set permissions", dst, error);
    }
}

// Moves `src` to `dst`, or into `dst` under its own name when `dst` is an
// existing folder. Both lie on the same file system, so this is a rename.
void move_into_place(const fs::path& src, const fs::path& dst) {
    const fs::path target = fs::is_directory(dst) ? dst / src.filename() : dst;
    // Applies only when moving into an existing folder, where `target` differs from `dst`.
    // symlink_status looks at the link itself, so a dangling link also counts as taken.
    if (fs::exists(fs::symlink_status(target)) && target != dst) {
        throw fs::filesystem_error("destination path already exists", target,
                                   std::make_error_code(std::errc::file_exists));
    }
    fs::rename(src, target);
}

void log(Logger* logger, const std::string& text) {
    if (logger != nullptr) {
        logger->std(text);
    }
}

}  // namespace

void extract_and_move(const ContentRecord& content, const fs::path& cache_folder,
                      const fs::path& root_path, const fs::path& final_path, Logger* logger) {
    const fs::path src = cache_folder / content.name;
    log(logger, fmt::format("Extracting {} to {}", src.string(), final_path.string()));
    // Inside the partition, so that the final move is a rename, not a copy.
    const fs::path temp_folder = get_temp_folder(root_path);
    // Clean-up errors are ignored, so that they cannot hide the exception being rethrown or fail a
    // move that succeeded.
    const auto remove_temp = [&] {
        std::error_code ignored;
        fs::remove_all(temp_folder, ignored);
    };
    try {
        unarchive(src, temp_folder, logger);
        // With a folder name, only that folder of the archive is moved, and whatever was unpacked
        // beside it goes with the temporary folder. Without one, the temporary folder itself is
        // renamed to the final path, and the clean-up after it finds nothing to remove.
        const bool has_folder_name = content.folder_name && !content.folder_name->empty();
        move_into_place(has_folder_name ? temp_folder / *content.folder_name : temp_folder,
                        final_path);
    } catch (...) {
        remove_temp();
        throw;
    }
    remove_temp();
}

// `final_path` is the file to write, not a folder, and its parent must exist, since opening a file
// creates no folders.
void copy(const ContentRecord& content, const fs::path& cache_folder, const fs::path& final_path,
          Logger* logger) {
    const fs::path src = cache_folder / content.name;
    log(logger, fmt::format("Copying {} to {}", src.string(), final_path.string()));
    copy_file_and_mode(src, final_path);
}

void run_edupi_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                       const CategoryArgs& args) {
    // Enabling is not enough here: the resources are the user's own archive, so without a path
    // there is nothing to place.
    if (!args.enable || !args.resources_path || args.resources_path->empty()) {
        return;
    }
    extract_and_move(get_alien_content(*args.resources_path), cache_folder, mount_point,
                     mount_point / "edupi_resources", logger);
}

void run_nomad_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                       const CategoryArgs& args) {
    if (args.enable) {
        extract_and_move(get_content("nomad_zip"), cache_folder, mount_point, mount_point / "nomad",
                         logger);
    }
}

void run_mathews_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                         const CategoryArgs& args) {
    if (!args.enable) {
        return;
    }
    const ContentRecord& apk = get_content("mathews_apk");
    const fs::path folder = mount_point / "mathews";
    // extract_and_move gets its folder from the rename, but `copy` needs it made beforehand.
    fs::create_directories(folder);
    copy(apk, cache_folder, folder / apk.name, logger);
}

void run_africatik_actions(const fs::path& cache_folder, const fs::path& mount_point,
                           Logger* logger, const CategoryArgs& args) {
    if (args.enable) {
        extract_and_move(get_content("africatik_all"), cache_folder, mount_point,
                         mount_point / "africatik", logger);
    }
}

void run_packages_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                          const CategoryArgs& args) {
    if (args.packages.empty()) {
        return;
    }
    const fs::path folder = mount_point / "packages";
    fs::create_directories(folder);
    for (const auto& package_id : args.packages) {
        const std::optional<ContentRecord> package = get_package_content(logger, package_id);
        // An id without a record is skipped, and the remaining packages are still copied.
        if (!package) {
            continue;
        }
        log(logger, fmt::format("Copying {} to {}", package->name, folder.string()));
        copy_file_and_mode(cache_folder / package->name, folder / package->name);
        // Read from the cache, not from the data partition's slower copy.
        const fs::path file(package->name);
        // The picture takes the package's file name with the last extension replaced: "a.b.zim"
        // gives "a.b.png". The result is ignored because a ZIM without a picture is no error, but
        // a picture that cannot be written throws and ends the loop.
        if (file.extension() == ".zim") {
            write_zim_picture(cache_folder / file, mount_point / PACKAGE_PICTURES_FOLDER,
                              file.stem().string(), logger);
        }
    }
}

void run_kalite_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                        const CategoryArgs& args) {
    // Each language needs two records: a language pack copied as a file to the partition's root,
    // and an archive of videos unpacked into a folder.
    for (const auto& lang : args.languages) {
        const ContentRecord& pack = get_content("kalite_langpack_" + lang);
        copy(pack, cache_folder, mount_point / pack.name, logger);

        const std::string videos_key = "kalite_videos_" + lang;
        const ContentRecord& videos = get_content(videos_key);
        // The name serves twice, as the folder to take from the archive and as its place on the
        // partition. If it were empty, the destination would be the partition's root.
        if (!videos.folder_name || videos.folder_name->empty()) {
            throw std::runtime_error(fmt::format("{} has no folder_name", videos_key));
        }
        extract_and_move(videos, cache_folder, mount_point, mount_point / *videos.folder_name,
                         logger);
    }
}

void run_wikifundi_actions(const fs::path& cache_folder, const fs::path& mount_point,
                           Logger* logger, const CategoryArgs& args) {
    for (const auto& lang : args.languages) {
        // The same key finds the record and names the folder on the partition, so each language
        // gets a folder of its own.
        const std::string key = "wikifundi_langpack_" + lang;
        extract_and_move(get_content(key), cache_folder, mount_point, mount_point / key, logger);
    }
}

void run_aflatoun_actions(const fs::path& cache_folder, const fs::path& mount_point, Logger* logger,
                          const CategoryArgs& args) {
    // The shared content after the loop does not depend on a language, so without this return it
    // would be unpacked even when none is chosen.
    if (args.languages.empty()) {
        return;
    }
    for (const auto& lang : args.languages) {
        const ContentRecord& pack = get_content("aflatoun_langpack_" + lang);
        copy(pack, cache_folder, mount_point / pack.name, logger);
    }
    // Outside the loop, since one copy serves all the languages.
    extract_and_move(get_content("aflatoun_content"), cache_folder, mount_point,
                     mount_point / "aflatoun_content", logger);
}

}  // namespace hotspot
