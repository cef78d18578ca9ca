#pragma once

// The user's choice of content made into a collection: each chosen category
// with the function that lists its records and the one that places them.

#include <optional>
#include <string>
#include <vector>

#include "content/content.hpp"

namespace hotspot {

// What the user chose to install.
struct CollectionChoice {
    bool edupi = false;
    bool nomad = false;
    bool mathews = false;
    bool africatik = false;
    std::optional<std::string> edupi_resources;
    std::vector<std::string> packages;
    std::vector<std::string> kalite_languages;
    std::vector<std::string> wikifundi_languages;
    std::vector<std::string> aflatoun_languages;
};

// The chosen categories, in a fixed order.
Collection get_collection(const CollectionChoice& choice);

}  // namespace hotspot
