#pragma once

#include "pipeline/build_options.hpp"

namespace hotspot::testing {

// One build's choices with every kind of content, shared by the tests of what
// a build hands the bundle.
inline BuildOptions sample_build_options() {
    BuildOptions o;
    o.name = "École Box";
    o.timezone = "Africa/Dakar";
    o.wifi_country = "SN";
    o.language = "fr";
    o.language_name = "Français";
    o.content.edupi = true;
    o.content.edupi_resources = "/home/me/res.zip";
    o.content.mathews = true;
    o.content.wikifundi_languages = {"fr"};
    o.content.aflatoun_languages = {"fr", "en"};
    o.content.kalite_languages = {"fr", "en"};
    o.content.packages = {"wikipedia_fr_all"};
    o.disk_size = 17179869184U;
    o.root_partition_size = 6442450944U;
    return o;
}

}  // namespace hotspot::testing
