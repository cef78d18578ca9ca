#pragma once

// What the user chose to install, as one record from the front ends through
// the build to the collection, the homepage and the playbook's extra vars.

#include <optional>
#include <string>
#include <vector>

namespace hotspot {

struct ContentChoice {
    bool edupi = false;
    std::optional<std::string> edupi_resources;  // a path or a URL
    bool nomad = false;
    bool mathews = false;
    bool africatik = false;
    std::vector<std::string> packages;  // catalog package ids
    std::vector<std::string> kalite_languages;
    std::vector<std::string> wikifundi_languages;
    std::vector<std::string> aflatoun_languages;
};

// The front ends offer Aflatoun as a whole, not by language: chosen, it
// comes with the French and English packs whatever the hotspot's language.
std::vector<std::string> aflatoun_languages(bool chosen);

}  // namespace hotspot
