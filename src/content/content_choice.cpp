/*
 * Turns the single yes-or-no for Aflatoun into its language list.
 */
#include "content/content_choice.hpp"

namespace hotspot {

std::vector<std::string> aflatoun_languages(bool chosen) {
    if (!chosen) {
        return {};
    }
    return {"fr", "en"};
}

}  // namespace hotspot
