#pragma once

// The hotspot's homepage: one card per chosen app, language pack and
// package, rendered on the host through the bundle's home.html template.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/content_choice.hpp"
#include "util/logger.hpp"

namespace hotspot {

// What the host needs of the bundle's group vars.
struct GroupVars {
    std::string tld;
};

// Reads a group vars file (a YAML mapping with a text `tld`). Throws
// std::runtime_error naming the file when it is missing, unreadable or
// lacks `tld`.
GroupVars read_group_vars(const std::filesystem::path& file);

// The bundle's group vars, read on the first call (the front ends make it at
// start) and kept for the whole process. Throws as read_group_vars; a later
// call after a failure tries again.
const GroupVars& group_vars();

// The folder of home.html and of the templates it may include.
std::filesystem::path homepage_templates_folder();

struct Card {
    std::string url;
    std::string css_class;
    std::string title;
    std::optional<std::string> description;
    // An icon name the page no longer renders (no icon font is shipped).
    std::optional<std::string> fa;
    // The card's picture, an address of the hotspot's own site: a picture
    // of the bundle for an app, a package's own (or the generic one when
    // the web server has none) for a catalog package.
    std::string picture;

    bool operator==(const Card&) const = default;
};

// The hotspot's host name: the project name with spaces, then underscores,
// turned into "-", lower-cased; made a valid DNS label whatever the name
// (other characters become "-", no "-" at either end, at most 63
// characters, "hotspot" when nothing is left).
std::string get_domain(const std::string& name);

// The access point's network name: the project name cut to the 32 bytes
// that a WiFi network name may hold.
std::string get_ssid(const std::string& name);

// True only for "ar"; offered to templates as the `language_bidi` lambda.
bool language_is_bidirectional(const std::string& lang_code);

// The address, under the hotspot's own site, of a bundle picture
// (`pictures/NAME.svg`) and of a package's illustration.
std::string bundle_picture(const std::string& fqdn, const std::string& name);
std::string package_picture(const std::string& fqdn, const std::string& langid);

// The cards of the page, in page order, in the hotspot's language (French
// or English); packages are looked up in the catalogs (through `logger`), and
// an id that no catalog holds gets no card.
std::vector<Card> get_cards(Logger* logger, const ContentChoice& chosen,
                            const std::string& language, const std::string& fqdn);

// Renders `name` from `folder` with the context (name, cards, fqdn). Every
// other file of the folder can be included as a partial under its file name.
// Values are HTML-escaped when the name ends in .html, .xml or .txt. Throws
// std::runtime_error when the template is missing or does not render.
std::string render_homepage_template(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& project_name,
                                     const std::vector<Card>& cards, const std::string& fqdn);

// The page of the project `project_name` for the chosen content.
std::string generate_homepage(Logger* logger, const std::string& project_name,
                              const std::string& language, const ContentChoice& chosen);

// Writes the page, UTF-8, to a new ".html" file of the temporary folder and
// gives its path; the file stays.
std::filesystem::path save_homepage(const std::string& html);

}  // namespace hotspot
