#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "util/logger.hpp"

namespace hotspot {

struct CatalogDescriptor {
    std::string name;
    std::string description;
    std::string url;
};

// The catalogs to fetch, in order (the URL comes from the settings).
std::vector<CatalogDescriptor> CATALOGS();

// A loaded catalog document: a mapping whose "all" maps package ids to
// package records. Other top-level keys stay in the document.
using CatalogDocument = YAML::Node;
using Catalogs = std::vector<CatalogDocument>;

// Fetches and validates every catalog; nothing on failure.
std::optional<Catalogs> fetch_catalogs(Logger* logger);

// The process-wide catalogs, fetched on first use (again after a failure).
std::optional<Catalogs> get_catalogs(Logger* logger);

// The package record of the first catalog holding the id.
std::optional<YAML::Node> get_package(Logger* logger, const std::string& package_id);

// "zim" when the package's type is "zim", else "zip".
std::string package_extension(const YAML::Node& package);
// The package's langid, or its id when that is missing or empty.
std::string effective_langid(const YAML::Node& package, const std::string& package_id);
// Stores "ext" and the effective "langid" into the cached package record.
void store_ext_and_langid(YAML::Node package, const std::string& package_id);

}  // namespace hotspot
