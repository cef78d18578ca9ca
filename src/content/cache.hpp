#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "util/logger.hpp"

namespace hotspot {

// What the analysis tells of one entry of the cache folder.
struct CacheFileDetails {
    std::string fname;
    bool isdir = false;
    std::uint64_t size = 0;
    bool alien = false;
    std::optional<std::string> latest;  // label of the current item it is
    bool keep = false;
};

// Analyses the cache folder's entries one at a time, in the order the folder
// lists them, handing each to `on_entry` as soon as it is known. A file is
// hashed only when its name is the name of a known item. A link to nothing
// is a removable file of size 0.
void get_analyzed_cache_files(Logger* logger, const std::filesystem::path& cache_folder,
                              const std::function<void(const CacheFileDetails&)>& on_entry);

struct CacheMeasure {
    std::uint64_t size = 0;
    std::uint64_t entries = 0;
    std::uint64_t free_space = 0;
};
CacheMeasure get_cache_size_and_free_space(const std::filesystem::path& build_folder,
                                           const std::filesystem::path& cache_folder);

// Prints the cache size and free space lines; gives (cache size, free space).
std::pair<std::uint64_t, std::uint64_t> display_cache_and_free_space(
    Logger* logger, const std::filesystem::path& build_folder,
    const std::filesystem::path& cache_folder, std::uint64_t old_cache_size = 0,
    std::uint64_t old_free_space = 0);

// The three operations of the cache tool; each gives the exit status.
int list_cache_files(Logger* logger, const std::filesystem::path& build_folder,
                     const std::filesystem::path& cache_folder);
int clean_cache(Logger* logger, const std::filesystem::path& build_folder,
                const std::filesystem::path& cache_folder);
int reset_cache(Logger* logger, const std::filesystem::path& build_folder,
                const std::filesystem::path& cache_folder, bool keep_master);

}  // namespace hotspot
