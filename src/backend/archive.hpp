#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/logger.hpp"

namespace hotspot {

// Extracts the one member `src_fname` of a ZIP file under `build_folder`
// (keeping its folders), then moves it to `dest_fpath` when given. Returns
// where the file ends up.
std::filesystem::path unzip_file(const std::filesystem::path& archive_fpath,
                                 const std::string& src_fname,
                                 const std::filesystem::path& build_folder,
                                 const std::optional<std::filesystem::path>& dest_fpath = {});

// Extracts every member of a ZIP file into `dest_folder`.
void unzip_archive(const std::filesystem::path& archive_fpath,
                   const std::filesystem::path& dest_folder);

// Extracts a .zip, .tar, .tar.bz2, .tar.gz or .tar.xz archive into `dest_folder`.
void unarchive(const std::filesystem::path& archive_fpath, const std::filesystem::path& dest_folder,
               Logger* logger);

}  // namespace hotspot
