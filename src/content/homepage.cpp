/*
 * Turns a project name, a language and the chosen content into the text of an HTML page. The
 * project name becomes a host label, which joined to the cached top-level domain gives the fqdn
 * used in every card address and in the template's context. Cards are gathered first, fixed apps
 * before catalog packages, then handed to the mustache template, which can pull in its neighbours
 * as partials. The group vars are the only state kept between calls, so the settings must point at
 * the right folder before they are first asked for. Writing the page to disk is a separate step,
 * taken on the rendered string.
 */
#include "content/homepage.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "content/catalog.hpp"
#include "content/package_pictures.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

// A DNS label holds at most 63 characters; the access point's name 32 bytes.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxSsid = 32;
constexpr const char* kFallbackHostname = "hotspot";
// The bundle's picture for a package without one of its own; the web
// server's fallback names it too.
constexpr const char* kGenericPicture = "package";

// Held during the file read too, so that of several threads making the first call one reads and
// the others wait for its result.
std::mutex group_vars_mutex;
// Set once and not reset or replaced afterwards, which is what lets group_vars() hand out a
// reference that outlives its lock.
std::optional<GroupVars> cached_group_vars;  // guarded by group_vars_mutex

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// Decodes UTF-8 that to_valid_utf8 has made well-formed.
std::u32string decode_utf8(const std::string& text) {
    // The loop below reads up to three bytes past a lead byte without a bounds check, so it must
    // run on the repaired copy, not on the caller's text.
    const std::string valid = to_valid_utf8(text);
    std::u32string out;
    for (std::size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        // The lead byte tells how many continuation bytes follow. For "é" (C3 A9) it is one: C3
        // keeps its low five bits, 3, and (3 << 6) | 0x29 gives 0xE9.
        const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = extra == 3 ? c & 0x07U : extra == 2 ? c & 0x0FU : extra == 1 ? c & 0x1FU : c;
        for (std::size_t k = 1; k <= extra; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3FU);
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

// The inverse of decode_utf8, with the shortest form for each code point. U+20AC needs three
// bytes: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
std::string encode_utf8(const std::u32string& text) {
    std::string out;
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
    const std::u32string chars = decode_utf8(text);
    // Text that is short enough goes back as it came, without a round trip through the encoder.
    if (chars.size() <= count) {
        return text;
    }
    return encode_utf8(chars.substr(0, count));
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot read template " + file.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Decides whether render_homepage_template leaves mustache's HTML escaping on. The match is on the
// end of the name and is case-sensitive: "home.html" is escaped, "HOME.HTML" is not.
bool autoescaped(const std::string& name) {
    for (const char* suffix : {".html", ".xml", ".txt"}) {
        if (name.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

std::optional<Card> package_card(Logger* logger, const std::string& package_id,
                                 const std::string& fqdn) {
    const auto package = get_package(logger, package_id);
    if (!package) {
        return std::nullopt;
    }
    // Read through a const reference: looking up an absent key on a non-const YAML node may add it
    // to the record, on a const one it only gives an undefined node.
    const YAML::Node& record = *package;
    const auto dot = package_id.rfind('.');
    // Only what follows the last dot is dropped: "a.b.fr" gives "zim_a.b". Without a dot, rfind
    // gives npos and substr keeps the whole id.
    std::string css_class = "zim_" + package_id.substr(0, dot);
    if (record["sw"] && record["sw"].IsScalar() && record["sw"].Scalar() == "y") {
        css_class += " sw-zim";
    }
    const std::string langid = effective_langid(record, package_id);
    Card card;
    // No scheme, so that the browser reuses the one the page was loaded with.
    card.url = fmt::format("//quarn.{}/{}", fqdn, langid);
    card.css_class = css_class;
    card.title = record["name"] && record["name"].IsScalar() ? record["name"].Scalar() : "";
    // A missing, empty or non-text description leaves the optional unset, and card_data then gives
    // the template no such key.
    if (record["description"] && record["description"].IsScalar() &&
        !record["description"].Scalar().empty()) {
        card.description = first_chars(record["description"].Scalar(), 100);
    }
    card.fa = "";
    // A packaged site carries no illustration.
    card.picture = package_extension(record) == "zim" ? package_picture(fqdn, langid)
                                                      : bundle_picture(fqdn, kGenericPicture);
    return card;
}

// Optional fields become keys only when they hold a value, so a template section on `description`
// or `fa` can tell an absent one.
mustache::data card_data(const Card& card) {
    mustache::data data = mustache::data::type::object;
    data.set("url", card.url);
    data.set("css_class", card.css_class);
    data.set("title", card.title);
    data.set("picture", card.picture);
    if (card.description) {
        data.set("description", *card.description);
    }
    if (card.fa) {
        data.set("fa", *card.fa);
    }
    return data;
}

}  // namespace

GroupVars read_group_vars(const fs::path& file) {
    YAML::Node doc;
    try {
        std::ifstream in(file);
        if (!in) {
            // Thrown inside the try so that the handler adds the file's name, as it does for YAML
            // syntax errors.
            throw std::runtime_error("cannot be read");
        }
        doc = YAML::Load(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("Group vars {}: {}", file.string(), e.what()));
    }
    const YAML::Node& cdoc = doc;
    // The order matters: each test makes the next one legal, since indexing a scalar or asking an
    // undefined node for its type makes yaml-cpp throw an error that would not name the file.
    if (!cdoc.IsMap() || !cdoc["tld"] || !cdoc["tld"].IsScalar() || cdoc["tld"].Scalar().empty()) {
        throw std::runtime_error(
            fmt::format("Group vars {}: no top-level domain (`tld`)", file.string()));
    }
    return {cdoc["tld"].Scalar()};
}

const GroupVars& group_vars() {
    std::lock_guard lock(group_vars_mutex);
    if (!cached_group_vars) {
        // When the read throws, the assignment does not happen and the optional stays empty, which
        // is why a later call reads again.
        cached_group_vars = read_group_vars(settings().corvelle_path / "group_vars" / "all");
    }
    return *cached_group_vars;
}

fs::path homepage_templates_folder() {
    return settings().corvelle_path / "roles" / "home" / "templates";
}

std::string get_domain(const std::string& name) {
    // Blanks, underscores and whatever else a label cannot hold (every byte
    // of a non-ASCII letter among them) become "-".
    std::string label;
    // Works byte by byte on ASCII ranges, so the result does not depend on the locale. "École du
    // Sud" first becomes "--cole-du-sud", as "É" is two bytes, then "cole-du-sud" once trimmed.
    // Inner runs are kept: "a & b" gives "a---b".
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            label.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            label.push_back(kept ? c : '-');
        }
    }
    // Trimmed before the length test, so that leading dashes do not use up part of the 63
    // characters.
    label = std::string(trim(label, "-"));
    if (label.size() > kMaxLabel) {
        label.resize(kMaxLabel);
        // The cut may have left a "-" at the new end.
        label = std::string(trim(label, "-"));
    }
    return label.empty() ? kFallbackHostname : label;
}

std::string get_ssid(const std::string& name) {
    if (name.size() <= kMaxSsid) {
        return name;
    }
    // Index of the first byte to be dropped, in range because the name is longer than the limit.
    // With 31 ASCII letters and then "é", byte 32 is a continuation byte, so the cut moves back to
    // 31 and the whole "é" goes.
    std::size_t end = kMaxSsid;
    // Never cut a multi-byte character in two.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    return name.substr(0, end);
}

std::string bundle_picture(const std::string& fqdn, const std::string& name) {
    return fmt::format("//{}/pictures/{}.svg", fqdn, name);
}

std::string package_picture(const std::string& fqdn, const std::string& langid) {
    return fmt::format("//{}/{}/{}.png", fqdn, PACKAGE_PICTURES_FOLDER, langid);
}

bool language_is_bidirectional(const std::string& lang_code) {
    return lang_code == "ar";
}

std::vector<Card> get_cards(Logger* logger, const ContentChoice& chosen,
                            const std::string& language, const std::string& fqdn) {
    // Any language other than "fr" gets the English texts. The Nomad and Mathews cards have a
    // single wording for both.
    const bool fr = language == "fr";
    std::vector<Card> cards;
    const auto host = [&fqdn](const char* service) { return fmt::format("{}.{}", service, fqdn); };
    const auto picture = [&fqdn](const char* name) { return bundle_picture(fqdn, name); };
    if (chosen.edupi) {
        cards.push_back({"//" + host("edupi"), "", fr ? "Ressources" : "Resources",
                         fr ? "Accès à diverses ressources" : "Access to various resources", "file",
                         picture("edupi")});
    }
    if (chosen.nomad) {
        cards.push_back({"//" + host("nomad"), "nomad", "Nomad exercices du CP à la 3è",
                         "Téléchargez l'application pour android", std::nullopt, picture("nomad")});
    }
    if (chosen.mathews) {
        cards.push_back({"//" + host("mathews"), "mathews", "Math Mathews Treasure Hunt",
                         "Un jeu pour faire des maths (6-9 ans)", std::nullopt,
                         picture("mathews")});
    }
    if (chosen.africatik) {
        cards.push_back({"//" + host("africatik"), "africatik",
                         fr ? "Apps Africatik" : "Africatik apps",
                         fr ? "Des applications éducatives pour Windows et Android adaptées au "
                              "contexte culturel africain."
                            : "Windows and Android educative apps centered on Africa.",
                         std::nullopt, picture("africatik")});
    }
    const std::vector<std::pair<const char*, const char*>> wikifundi = {
        {"fr",
         "Environnement qui vous permet de créer des articles Wikipédia hors-ligne (en "
         "français)"},
        {"es",
         "Entorno editable sin conexión que brinda una experiencia similar a la edición de "
         "Wikipedia en línea (en español)"},
        {"en",
         "Offline editable environment that provides a similar experience to editing Wikipedia "
         "online (in English)"},
    };
    // The table's order sets the order of the cards, not the order of the user's list. A language
    // listed twice still gives one card, and one without an entry here gives none.
    for (const auto& [lang, description] : wikifundi) {
        if (contains(chosen.wikifundi_languages, lang)) {
            cards.push_back({fmt::format("//{}.{}", lang, host("wikifundi")), "", "WikiFundi",
                             description, "pencil", picture("wikifundi")});
        }
    }
    // One card however many language packs are chosen; the link follows the hotspot's language,
    // not the packs.
    if (!chosen.aflatoun_languages.empty()) {
        cards.push_back({fr ? fmt::format("//{}/go/fr", host("aflatoun")) : "//" + host("aflatoun"),
                         "", "Aflatoun",
                         fr ? "Appentissage social/finance pour les enfants et les jeunes"
                            : "Social and Financial Education for Children and Young People",
                         "book", picture("aflatoun")});
    }
    const std::vector<std::pair<const char*, const char*>> kalite = {
        {"fr", "Apprendre via des vidéos et des exercices."},
        {"es", "Aprende con videos y ejercicios."},
        {"en", "Learn with videos and exercises."},
    };
    // Unlike WikiFundi, which has a host per language, all languages share one host here and
    // differ by path, as in "/go/fr".
    for (const auto& [lang, description] : kalite) {
        if (contains(chosen.kalite_languages, lang)) {
            cards.push_back({fmt::format("//{}/go/{}", host("khanacademy"), lang), "khanacademy",
                             "Khan Academy", description, std::nullopt, picture("khanacademy")});
        }
    }
    // Packages keep the order in which they were chosen, and an id given twice gets two cards.
    for (const auto& package_id : chosen.packages) {
        if (auto card = package_card(logger, package_id, fqdn)) {
            cards.push_back(std::move(*card));
        }
    }
    return cards;
}

std::string render_homepage_template(const fs::path& folder, const std::string& name,
                                     const std::string& project_name,
                                     const std::vector<Card>& cards, const std::string& fqdn) {
    if (!fs::is_regular_file(folder / name)) {
        throw std::runtime_error(fmt::format("Template {} not found in {}", name, folder.string()));
    }
    mustache::data root = mustache::data::type::object;
    // Every template of the folder is there to be included by its file name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            const fs::path& file = entry.path();
            // The path is captured by value because `entry` is gone by the time the partial runs.
            // The file is read when a template includes it, not here.
            root.set(file.filename().string(),
                     mustache::partial([file] { return read_file(file); }));
        }
    }
    // The lambda receives the section's raw text, so it is rendered first, unescaped, to turn a
    // tag into the language code. The section must expand to exactly "ar", with no blanks around
    // it, to yield "true"; otherwise the result is empty.
    root.set("language_bidi",
             mustache::lambda2{[](const std::string& text, const mustache::renderer& render) {
                 return std::string(language_is_bidirectional(render(text, false)) ? "true" : "");
             }});
    mustache::data card_list = mustache::data::type::list;
    for (const auto& card : cards) {
        card_list.push_back(card_data(card));
    }
    root.set("name", project_name);
    root.set("cards", card_list);
    root.set("fqdn", fqdn);

    mustache::mustache tmpl(read_file(folder / name));
    // Mustache escapes HTML by default; other kinds of file get an identity function instead, set
    // before rendering so that values go in unchanged.
    if (!autoescaped(name)) {
        tmpl.set_custom_escape([](const std::string& text) { return text; });
    }
    // Syntax errors of the template itself show up here. Errors met while rendering are known only
    // afterwards, hence the second test below.
    if (!tmpl.is_valid()) {
        throw std::runtime_error(
            fmt::format("Template {}: {}", (folder / name).string(), tmpl.error_message()));
    }
    std::string page = tmpl.render(root);
    if (!tmpl.is_valid()) {
        throw std::runtime_error(
            fmt::format("Template {}: {}", (folder / name).string(), tmpl.error_message()));
    }
    return page;
}

std::string generate_homepage(Logger* logger, const std::string& project_name,
                              const std::string& language, const ContentChoice& chosen) {
    // The page shows the project name as typed, while addresses use its label: with the domain
    // "lan", "Mon École" gives "mon---cole.lan". The same fqdn goes to the cards and to the
    // template so that their addresses agree.
    const std::string fqdn = fmt::format("{}.{}", get_domain(project_name), group_vars().tld);
    return render_homepage_template(homepage_templates_folder(), "home.html", project_name,
                                    get_cards(logger, chosen, language, fqdn), fqdn);
}

fs::path save_homepage(const std::string& html) {
    return write_temp_file(html, ".html");
}

}  // namespace hotspot
