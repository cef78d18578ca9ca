#pragma once

#include <filesystem>

#include "content/content.hpp"

namespace hotspot {

// Each category's actions: put its cached items at their place under the
// mounted data partition. Packages are looked up in the catalogs, whose
// download (at their first use) goes to `logger`.
void run_edupi_actions(const std::filesystem::path& cache_folder,
                       const std::filesystem::path& mount_point, Logger* logger,
                       const CategoryArgs& args);
void run_nomad_actions(const std::filesystem::path& cache_folder,
                       const std::filesystem::path& mount_point, Logger* logger,
                       const CategoryArgs& args);
void run_mathews_actions(const std::filesystem::path& cache_folder,
                         const std::filesystem::path& mount_point, Logger* logger,
                         const CategoryArgs& args);
void run_africatik_actions(const std::filesystem::path& cache_folder,
                           const std::filesystem::path& mount_point, Logger* logger,
                           const CategoryArgs& args);
// Packages also leave each ZIM's illustration in the pictures folder
// (package_pictures.hpp) for its home-page card.
void run_packages_actions(const std::filesystem::path& cache_folder,
                          const std::filesystem::path& mount_point, Logger* logger,
                          const CategoryArgs& args);
void run_kalite_actions(const std::filesystem::path& cache_folder,
                        const std::filesystem::path& mount_point, Logger* logger,
                        const CategoryArgs& args);
void run_wikifundi_actions(const std::filesystem::path& cache_folder,
                           const std::filesystem::path& mount_point, Logger* logger,
                           const CategoryArgs& args);
void run_aflatoun_actions(const std::filesystem::path& cache_folder,
                          const std::filesystem::path& mount_point, Logger* logger,
                          const CategoryArgs& args);

// Extracts the record's cached archive into a temporary folder inside
// `root_path` and moves the useful part (its folder_name, or all) to `final_path`.
void extract_and_move(const ContentRecord& content, const std::filesystem::path& cache_folder,
                      const std::filesystem::path& root_path,
                      const std::filesystem::path& final_path, Logger* logger);

// Copies the record's cached file (content and permission bits) to `final_path`.
void copy(const ContentRecord& content, const std::filesystem::path& cache_folder,
          const std::filesystem::path& final_path, Logger* logger);

}  // namespace hotspot
