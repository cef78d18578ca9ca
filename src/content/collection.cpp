/*
 * Turns the user's choice into an ordered list of categories, each entry holding a label, its
 * listing and placing functions, and its own copy of the arguments. Nothing is looked up or
 * downloaded here: the functions are merely stored, and get_all_contents_for later calls the
 * listing one with the stored arguments. A category not chosen leaves no entry, so an empty choice
 * gives an empty collection.
 */
#include "content/collection.hpp"

#include "content/placement.hpp"

namespace hotspot {

Collection get_collection(const ContentChoice& choice) {
    Collection collection;
    const auto with_languages = [](const std::vector<std::string>& languages) {
        CategoryArgs args;
        args.languages = languages;
        return args;
    };
    CategoryArgs enabled;
    enabled.enable = true;
    if (choice.edupi) {
        // A copy, so that the resources path stays out of the `enabled` arguments the later
        // categories share.
        CategoryArgs args = enabled;
        args.resources_path = choice.edupi_resources;
        collection.push_back({"EduPi", get_edupi_contents, run_edupi_actions, args});
    }
    if (choice.nomad) {
        collection.push_back({"NomadEducation", get_nomad_contents, run_nomad_actions, enabled});
    }
    if (choice.mathews) {
        collection.push_back({"MathMathews", get_mathews_contents, run_mathews_actions, enabled});
    }
    if (choice.africatik) {
        collection.push_back({"Africatik", get_africatik_contents, run_africatik_actions, enabled});
    }
    if (!choice.packages.empty()) {
        CategoryArgs args;
        args.packages = choice.packages;
        collection.push_back({"Packages", get_packages_contents, run_packages_actions, args});
    }
    // For the language categories there is no separate flag: an empty list means not chosen.
    if (!choice.kalite_languages.empty()) {
        collection.push_back({"KA-Lite", get_kalite_contents, run_kalite_actions,
                              with_languages(choice.kalite_languages)});
    }
    if (!choice.wikifundi_languages.empty()) {
        collection.push_back({"Wikifundi", get_wikifundi_contents, run_wikifundi_actions,
                              with_languages(choice.wikifundi_languages)});
    }
    if (!choice.aflatoun_languages.empty()) {
        collection.push_back({"Aflatoun", get_aflatoun_contents, run_aflatoun_actions,
                              with_languages(choice.aflatoun_languages)});
    }
    return collection;
}

}  // namespace hotspot
