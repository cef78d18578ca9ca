#pragma once

// The catalogs as `cli --catalog` prints them.

#include <string>

#include "content/catalog.hpp"

namespace hotspot {

// Each catalog as YAML, then a table of its packages whose first column is
// the value that `--zim-install` (and a configuration file's package list)
// takes: the package's key under "all", which nothing else in the YAML marks.
std::string catalog_listing(const Catalogs& catalogs);

}  // namespace hotspot
