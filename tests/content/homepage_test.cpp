/*
 * Checks how the home page comes about: host and network names made from a project name, cards
 * made from a content choice, and the HTML rendered from templates and saved. The card tests hand
 * a ContentChoice to get_cards, while the page tests hand one to generate_homepage and search the
 * resulting text. Tests built on HomepageTest find their packages in a catalog put into the shared
 * catalog cache, so a test that chooses packages needs that fixture. The template tests drive
 * render_homepage_template alone, with small templates in a scratch folder.
 */
#include "content/homepage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "content/catalog.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedOverride;
using testing::ScratchFolder;

// One two-byte letter and 149 single-byte ones take 151 bytes in UTF-8. That lets a test tell a
// cut by characters from a cut by bytes: the first 100 characters are é and 99 x, which are 101
// bytes.
const std::string kLongDescription = "é" + std::string(149, 'x');  // 150 characters

// Package ids as catalogs give them: with dots, a site flag, odd descriptions.
const char* const kCatalog = R"(all:
  wikipedia_fr_all.quarn.2024-05:
    name: Wikipédia
    description: L'encyclopédie libre
    langid: wikipedia_fr_all
    type: zim
    sw: y
  ted_talks:
    name: TED
    description: ''
    langid: ''
  long.one:
    name: Long
    langid: long_one
)";

// The added line is indented like the fields of an entry, so it becomes the description of the
// last one, long.one. An entry placed after long.one in kCatalog would take the text instead.
std::string catalog_with_long_description() {
    return std::string(kCatalog) + "    description: " + kLongDescription + "\n";
}

Catalogs long_description_catalogs() {
    std::istringstream in(catalog_with_long_description());
    return Catalogs{load_catalog(in)};
}

// GoogleTest builds a new fixture object for each test, so the override is constructed again
// before every test body. The packages come in this way because the tests pass no catalog to
// get_cards.
class HomepageTest : public ::testing::Test {
  private:
    ScopedOverride<std::optional<Catalogs>> cache_{set_catalog_cache, long_description_catalogs()};
};

std::vector<std::string> titles(const std::vector<Card>& cards) {
    std::vector<std::string> out;
    out.reserve(cards.size());
    for (const auto& card : cards) {
        out.push_back(card.title);
    }
    return out;
}

// Inner runs are not merged: two spaces give two hyphens. The name of 62 a, a space and b shows
// the order of steps: cut to 63 characters it ends in a hyphen, which is then trimmed, leaving 62.
// Trimming before the cut would let that hyphen stay. A name of which nothing remains, such as a
// lone hyphen, becomes hotspot.
TEST(HomepageDomain, SpacesAndUnderscoresBecomeHyphensInLowerCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Box_One", "my-box-one"},
        {"kiwix", "kiwix"},
        {"A  B__C", "a--b--c"},
        // What a DNS label cannot hold: a leading or trailing "-", more than
        // 63 characters, letters outside ASCII.
        {"-Box-", "box"},
        {"  Box 2 ", "box-2"},
        {"-", "hotspot"},
        {"   ", "hotspot"},
        {std::string(64, 'X'), std::string(63, 'x')},
        {std::string(62, 'a') + " b", std::string(62, 'a')},
        {"École", "cole"},
    };
    for (const auto& [name, hostname] : cases) {
        EXPECT_EQ(get_domain(name), hostname) << name;
    }
}

// The limit counts bytes but does not split a letter. In the last case é would bring the length to
// 33, so the name ends before it. The z is lost too, although one more byte would fit: the result
// is a prefix, not a selection of what fits.
TEST(HomepageDomain, NetworkNameKeepsTheFirst32Bytes) {
    EXPECT_EQ(get_ssid("My Box"), "My Box");
    EXPECT_EQ(get_ssid(std::string(64, 'a')), std::string(32, 'a'));
    // 31 ASCII bytes and a two-byte letter: the letter does not fit.
    EXPECT_EQ(get_ssid(std::string(31, 'a') + "éz"), std::string(31, 'a'));
}

TEST(HomepageDomain, OnlyArabicIsBidirectional) {
    EXPECT_TRUE(language_is_bidirectional("ar"));
    for (const char* code : {"en", "fr", "he", "", "AR"}) {
        EXPECT_FALSE(language_is_bidirectional(code)) << code;
    }
}

TEST_F(HomepageTest, CardsFollowTheFixedOrderWhateverTheChoiceOrder) {
    ContentChoice chosen;
    std::string language;
    language = "en";
    chosen.edupi = chosen.nomad = chosen.mathews = chosen.africatik = true;
    chosen.wikifundi_languages = {"en", "es", "fr"};
    chosen.aflatoun_languages = {"fr", "en"};
    chosen.kalite_languages = {"en", "fr"};
    // The unknown id gives neither a card nor an error, so three ids make two cards. The catalog
    // lists Wikipédia before TED, and the cards do not follow that order.
    chosen.packages = {"ted_talks", "not_in_any_catalog", "wikipedia_fr_all.quarn.2024-05"};

    const auto cards = get_cards(nullptr, chosen, language, "box.hotspot");

    EXPECT_THAT(titles(cards), ElementsAre("Resources", "Nomad exercices du CP à la 3è",
                                           "Math Mathews Treasure Hunt", "Africatik apps",
                                           "WikiFundi", "WikiFundi", "WikiFundi", "Aflatoun",
                                           "Khan Academy", "Khan Academy", "TED", "Wikipédia"));
    EXPECT_EQ(cards[0], (Card{"//edupi.box.hotspot", "", "Resources", "Access to various resources",
                              "file", "//box.hotspot/pictures/edupi.svg"}));
    EXPECT_EQ(cards[1].fa, std::nullopt);
    // The languages were chosen as en, es, fr, yet the cards come as fr, es, en, so their order
    // does not come from the choice.
    EXPECT_EQ(cards[4].url, "//fr.wikifundi.box.hotspot");
    EXPECT_EQ(cards[5].url, "//es.wikifundi.box.hotspot");
    EXPECT_EQ(cards[6].url, "//en.wikifundi.box.hotspot");
    EXPECT_EQ(cards[7].url, "//aflatoun.box.hotspot");
    EXPECT_EQ(cards[7].description, "Social and Financial Education for Children and Young People");
    // KA-Lite: French first, each with its own language's text.
    EXPECT_EQ(cards[8], (Card{"//khanacademy.box.hotspot/go/fr", "khanacademy", "Khan Academy",
                              "Apprendre via des vidéos et des exercices.", std::nullopt,
                              "//box.hotspot/pictures/khanacademy.svg"}));
    EXPECT_EQ(cards[9].url, "//khanacademy.box.hotspot/go/en");
    EXPECT_EQ(cards[9].description, "Learn with videos and exercises.");
    // Packages: empty langid falls back to the id; no description when empty.
    // A packaged site shows the generic picture, a ZIM the illustration laid
    // out under its langid.
    EXPECT_EQ(cards[10], (Card{"//quarn.box.hotspot/ted_talks", "zim_ted_talks", "TED",
                               std::nullopt, "", "//box.hotspot/pictures/package.svg"}));
    // The class takes the id without its last dotted part, so 2024-05 is gone from it, while the
    // address and the picture use the langid. Mixing up the two would break either the styling or
    // the link.
    EXPECT_EQ(cards[11],
              (Card{"//quarn.box.hotspot/wikipedia_fr_all", "zim_wikipedia_fr_all.quarn sw-zim",
                    "Wikipédia", "L'encyclopédie libre", "",
                    "//box.hotspot/hotspot-pictures/wikipedia_fr_all.png"}));
    // Every app's picture is one the bundle ships.
    const fs::path pictures = settings().corvelle_path / "roles/home/files/pictures";
    // Several cards share a picture: eleven of the twelve pass the prefix test below, and eight
    // different files remain. The set also sorts them, so the expected list is alphabetical.
    std::set<std::string> names;
    for (const auto& card : cards) {
        const std::string prefix = "//box.hotspot/pictures/";
        if (card.picture.starts_with(prefix)) {
            names.insert(card.picture.substr(prefix.size()));
        }
    }
    EXPECT_THAT(names, ElementsAre("aflatoun.svg", "africatik.svg", "edupi.svg", "khanacademy.svg",
                                   "mathews.svg", "nomad.svg", "package.svg", "wikifundi.svg"));
    for (const auto& name : names) {
        EXPECT_TRUE(fs::is_regular_file(pictures / name)) << name;
    }
}

// The Aflatoun link follows the language of the page, not the languages chosen: the choice holds
// en, yet the address ends in /go/fr because the page is French.
TEST_F(HomepageTest, FrenchTextsAndAflatounLink) {
    ContentChoice chosen;
    std::string language;
    language = "fr";
    chosen.edupi = chosen.africatik = true;
    chosen.aflatoun_languages = {"en"};

    const auto cards = get_cards(nullptr, chosen, language, "b.hotspot");

    ASSERT_EQ(cards.size(), 3U);
    EXPECT_EQ(cards[0].title, "Ressources");
    EXPECT_EQ(cards[0].description, "Accès à diverses ressources");
    EXPECT_EQ(cards[1].title, "Apps Africatik");
    EXPECT_EQ(cards[2].url, "//aflatoun.b.hotspot/go/fr");
    EXPECT_EQ(cards[2].description, "Appentissage social/finance pour les enfants et les jeunes");
}

TEST_F(HomepageTest, PackageDescriptionsAreCutAtOneHundredCharacters) {
    ContentChoice chosen;
    std::string language;
    chosen.packages = {"long.one"};

    const auto cards = get_cards(nullptr, chosen, language, "b.hotspot");

    ASSERT_EQ(cards.size(), 1U);
    EXPECT_EQ(cards[0].css_class, "zim_long");
    EXPECT_EQ(cards[0].description, "é" + std::string(99, 'x'));
}

TEST_F(HomepageTest, RealTemplateLinksEscapesAndSaves) {
    ContentChoice chosen;
    std::string language;
    // The signs at the end serve two checks. For the host name, lower case and hyphens give
    // my-box-one-<&>; dropping the three signs leaves a hyphen at the end, and trimming that gives
    // my-box-one. The title keeps the signs in escaped form.
    const std::string name = "My Box_One <&>";
    language = "fr";
    chosen.edupi = chosen.nomad = true;
    chosen.packages = {"wikipedia_fr_all.quarn.2024-05"};

    const std::string page = generate_homepage(nullptr, name, language, chosen);

    // The bundle's tld is "hotspot"; what a host name cannot hold is left out.
    EXPECT_THAT(page, HasSubstr(R"(href="//edupi.my-box-one.hotspot")"));
    EXPECT_THAT(page, HasSubstr("<title>My Box_One &lt;&amp;&gt;</title>"));
    EXPECT_THAT(page, HasSubstr("Téléchargez l&apos;application pour android"));
    EXPECT_THAT(page, HasSubstr("L&apos;encyclopédie libre"));
    EXPECT_THAT(page, Not(HasSubstr("l'application")));
    EXPECT_THAT(page, HasSubstr(R"(class="card zim_wikipedia_fr_all.quarn sw-zim")"));
    // The card markup comes from the template that home.html includes; each
    // card shows its picture and no icon-font markup.
    EXPECT_THAT(page, HasSubstr(R"(<a class="card nomad" href="//nomad.my-box-one.hotspot")"));
    EXPECT_THAT(page, Not(HasSubstr("fa fa-")));
    EXPECT_THAT(page, Not(HasSubstr("<i ")));
    std::vector<std::string> images;
    // Each search starts one character past the last hit, or it would find the same tag forever.
    // Collecting whole tags, up to and including the closing bracket, checks their order and
    // number too.
    for (auto at = page.find("<img class=\"picture\""); at != std::string::npos;
         at = page.find("<img class=\"picture\"", at + 1)) {
        images.push_back(page.substr(at, page.find('>', at) + 1 - at));
    }
    EXPECT_THAT(
        images,
        ElementsAre(
            R"(<img class="picture" src="//my-box-one.hotspot/pictures/edupi.svg" alt="" width="48" height="48">)",
            R"(<img class="picture" src="//my-box-one.hotspot/pictures/nomad.svg" alt="" width="48" height="48">)",
            R"(<img class="picture" src="//my-box-one.hotspot/hotspot-pictures/wikipedia_fr_all.png" alt="" width="48" height="48">)"));
    EXPECT_EQ(page.find("{{"), std::string::npos);

    const fs::path saved = save_homepage(page);
    EXPECT_EQ(saved.extension(), ".html");
    std::ifstream in(saved, std::ios::binary);
    std::ostringstream back;
    back << in.rdbuf();
    EXPECT_EQ(back.str(), page);
    // save_homepage leaves the file behind for its caller. The checks above are EXPECT, which
    // carry on after a failure, so the file is removed in that case too.
    fs::remove(saved);
}

TEST_F(HomepageTest, RealTemplateWithNothingChosen) {
    ContentChoice chosen;
    std::string language;
    const std::string name = "empty";

    const std::string page = generate_homepage(nullptr, name, language, chosen);

    EXPECT_THAT(page, HasSubstr("<h1>empty</h1>"));
    EXPECT_THAT(page, Not(HasSubstr("class=\"card")));
    EXPECT_THAT(page, HasSubstr("class=\"empty\""));
}

// The lambda renders its section first and then tests the result as a language code: ar gives
// true, fr gives nothing. In the third section the text is a tag that renders to the last
// argument, ar, so it gives true as well. The included item.html sees the card of the loop around
// it.
TEST(HomepageTemplate, IncludesFolderTemplatesAndOffersTheBidiLambda) {
    ScratchFolder folder;
    folder.write("page.html",
                 "{{#cards}}[{{> item.html}}]{{/cards}}"
                 "|{{#language_bidi}}ar{{/language_bidi}}|{{#language_bidi}}fr{{/language_bidi}}"
                 "|{{#language_bidi}}{{fqdn}}{{/language_bidi}}");
    folder.write("item.html", "{{title}}@{{url}}");
    folder.write("plain.conf", "{{name}}");
    const std::vector<Card> cards = {{"//a", "", "A'1", std::nullopt, std::nullopt, "//p"},
                                     {"//b", "", "B", "d", "x", "//q"}};

    EXPECT_EQ(render_homepage_template(folder.path(), "page.html", "n", cards, "ar"),
              "[A&apos;1@//a][B@//b]|true||true");
    // No escaping for names that are not HTML, XML or text.
    EXPECT_EQ(render_homepage_template(folder.path(), "plain.conf", "<n>", {}, "f"), "<n>");
}

TEST(HomepageTemplate, MissingOrBrokenTemplatesFail) {
    ScratchFolder folder;
    folder.write("broken.html", "{{#cards}}never closed");
    EXPECT_THROW(render_homepage_template(folder.path(), "absent.html", "n", {}, "f"),
                 std::runtime_error);
    EXPECT_THROW(render_homepage_template(folder.path(), "broken.html", "n", {}, "f"),
                 std::runtime_error);
}

TEST(HomepageGroupVars, NeedsAReadableFileWithATopLevelDomain) {
    EXPECT_EQ(group_vars().tld, "hotspot");
    ScratchFolder folder;
    EXPECT_EQ(read_group_vars(folder.write("good", "---\ntld: lan\nother: \"{{ x }}\"\n")).tld,
              "lan");
    // Three different failures share one exception type: a mapping without the key, a list where a
    // mapping is needed, and text that is not valid YAML because its bracket stays open.
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"no_tld", "other: 1\n"}, {"list", "- tld\n"}, {"syntax", "tld: [\n"}}) {
        EXPECT_THROW(read_group_vars(folder.write(name, text)), std::runtime_error) << name;
    }
    EXPECT_THROW(read_group_vars(folder / "absent"), std::runtime_error);
}

}  // namespace
}  // namespace hotspot
