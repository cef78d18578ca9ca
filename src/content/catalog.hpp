#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <istream>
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
//
// Documents in the cache are shared by every thread: read them through const
// nodes only, since a non-const yaml-cpp subscript inserts into the mapping.
using CatalogDocument = YAML::Node;
using Catalogs = std::vector<CatalogDocument>;

// Fetches and validates every catalog; nothing on failure.
std::optional<Catalogs> fetch_catalogs(Logger* logger);

// The process-wide catalogs, fetched on first use (again after a failure).
std::optional<Catalogs> get_catalogs(Logger* logger);

// Why the last fetch gave nothing, in words ("Unable to download URL: the
// name ... does not resolve ..."); "" after a fetch that gave catalogs.
std::string catalog_fetch_failure();

// The package records of the id, one per catalog holding it, in catalog order.
std::vector<YAML::Node> find_packages(Logger* logger, const std::string& package_id);

// The package record of the first catalog holding the id.
std::optional<YAML::Node> get_package(Logger* logger, const std::string& package_id);

// "zim" when the package's type is "zim", else "zip".
std::string package_extension(const YAML::Node& package);
// The package's langid, or its id when that is missing or empty.
std::string effective_langid(const YAML::Node& package, const std::string& package_id);
// Stores "ext" and the effective "langid" into the cached package record.
void store_ext_and_langid(YAML::Node package, const std::string& package_id);

// Reads exactly one YAML document into plain nodes (mappings, sequences,
// scalars with their tags; no objects built). A document whose aliases would
// expand it beyond MAX_ALIAS_EXPANSION units, or beyond its own size when that
// is larger, is refused, as is an alias inside the node it names: the tree is
// later walked and written out whole. A unit is one node or one scalar byte.
// Throws YAML::Exception for syntax errors, std::runtime_error otherwise.
inline constexpr std::size_t MAX_ALIAS_EXPANSION =
    10000000;  // NOLINT(readability-identifier-naming)
CatalogDocument load_catalog(std::istream& in);

// Throws std::runtime_error unless the document is a mapping with a
// non-empty "all" mapping.
void check_catalog_structure(const CatalogDocument& doc);
// Whether the package at `index` of "all" has every required field as
// non-empty text. The document must pass check_catalog_structure.
bool is_valid_package_at(const CatalogDocument& doc, std::size_t index);
// is_valid_package_at for one package drawn at random.
bool validate_catalog(const CatalogDocument& doc);

// A non-empty scalar that reads as text: quoted or block scalars, explicit
// !!str, and plain scalars that do not resolve to null, a boolean or a number.
bool is_text(const YAML::Node& node);

// Test seams: replace the descriptor list (nothing restores the settings'
// one) and the catalog cache (nothing empties it, so the next use fetches).
// Each returns the value it replaces.
std::optional<std::vector<CatalogDescriptor>> set_catalog_descriptors(
    std::optional<std::vector<CatalogDescriptor>> descriptors);
std::optional<Catalogs> set_catalog_cache(std::optional<Catalogs> catalogs);

}  // namespace hotspot
