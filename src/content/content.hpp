#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/content_record.hpp"
#include "transfer/download.hpp"
#include "util/logger.hpp"

namespace hotspot {

// Keyword arguments of one category of the collection.
struct CategoryArgs {
    bool enable = false;
    std::optional<std::string> resources_path;  // EduPi
    std::vector<std::string> packages;          // Packages
    std::vector<std::string> languages;         // KA-Lite, Wikifundi, Aflatoun
};

// Lists a category's records; package records come from the catalogs,
// whose download (at their first use) is reported to `logger`.
using ContentsCallback = std::vector<ContentRecord> (*)(const CategoryArgs&, Logger* logger);
using ActionsCallback = void (*)(const std::filesystem::path& cache_folder,
                                 const std::filesystem::path& mount_point, Logger* logger,
                                 const CategoryArgs& args);

struct Category {
    std::string label;
    ContentsCallback contents;
    ActionsCallback actions;
    CategoryArgs args;
};
using Collection = std::vector<Category>;

using ContentTable = std::vector<std::pair<std::string, ContentRecord>>;

// Reads a contents.json: an object of content records, keys in file order,
// addresses that are not absolute taken relative to the file.
// Throws std::runtime_error naming the file and the faulty entry.
ContentTable load_contents(const std::filesystem::path& content_file);
// The same from a web address or a path.
ContentTable load_contents_from(const std::string& location);

// The content list of the settings (contents_url, else the data folder's
// contents.json), keys in file order (loaded once, read-only afterwards).
// Throws std::runtime_error when it cannot be read.
const ContentTable& CONTENTS();

// Test seam: makes CONTENTS() the table of another file. Earlier tables stay
// valid (references into them remain usable); not for use while other
// threads read the table.
// Forgets the content list read so far: the next lookup reads it again
// from where the settings now point (a content mirror chosen meanwhile).
// Records handed out before stay valid.
void reload_contents();

void use_content_file(const std::filesystem::path& content_file);

// Throws std::out_of_range "requested content `{}` is not in CONTENTS".
const ContentRecord& get_content(const std::string& key);

bool isremote(const std::string& path_or_url);
bool isarchive(const std::string& path);

// Records for a user-supplied file or URL. A missing local file raises
// std::filesystem::filesystem_error carrying its path; a size of 0, a failed
// HEAD request, an answer that is not 2xx (redirects are not followed) or has
// no Content-Length raise std::runtime_error.
ContentRecord get_alien_content(const std::string& path_or_url);
ContentRecord get_local_content(const std::string& path);
ContentRecord get_remote_content(const std::string& url);

// The record of the first catalog holding the package with its url,
// sha256sum, size and type; nothing when none does. The catalogs' download,
// at their first use, is reported to `logger` (not null).
std::optional<ContentRecord> get_package_content(Logger* logger, const std::string& package_id);

// Each category's records (ContentsCallback).
std::vector<ContentRecord> get_edupi_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_nomad_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_mathews_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_africatik_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_packages_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_kalite_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_wikifundi_contents(const CategoryArgs& args, Logger* logger);
std::vector<ContentRecord> get_aflatoun_contents(const CategoryArgs& args, Logger* logger);

// The records of every category, in order. Here and below, `logger` is
// where a collection with packages reports the catalogs' download.
std::vector<ContentRecord> get_all_contents_for(const Collection& collection, Logger* logger);

// The record's file in the cache folder (`folder` itself when
// is_cache_folder, else the cache folder of the build folder `folder`).
// Names come from catalogs and user addresses: one that is not a plain file
// name (a folder part, "..", absolute) raises std::invalid_argument.
std::filesystem::path get_content_cache(const ContentRecord& content,
                                        const std::filesystem::path& folder,
                                        bool is_cache_folder = false);

RequestedFile download_content(const ContentRecord& content, Logger* logger,
                               const std::filesystem::path& build_folder);

bool content_is_cached(const ContentRecord& content, const std::filesystem::path& cache_folder,
                       bool check_sum = false);

double get_collection_download_size(const Collection& collection, Logger* logger);
double get_collection_download_size_using_cache(const Collection& collection,
                                                const std::filesystem::path& cache_folder,
                                                Logger* logger);
double get_expanded_size(const Collection& collection, Logger* logger, bool add_margin = true);
double get_required_image_size(const Collection& collection, Logger* logger);
double get_required_building_space(const Collection& collection,
                                   const std::filesystem::path& cache_folder, Logger* logger,
                                   std::optional<double> image_size = std::nullopt);

}  // namespace hotspot
