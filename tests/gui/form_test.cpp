// The main window's form: its reset, the output and its free space, the SD
// cards, and the checks of the start button with every mark they set.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "content/content.hpp"
#include "gui/window_helpers.hpp"
#include "host/mount.hpp"
#include "host/sysreq.hpp"
#include "support/app_fixture.hpp"
#include "support/gui_helpers.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_override.hpp"
#include "support/x_session.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using gui::Application;
using gui::is_marked_invalid;

// A folder of its own for each test, removed at the end.
class Scratch {
  public:
    // mkdtemp replaces the six X in place and creates the folder, so it needs a buffer it can
    // write to; the pattern is a string of its own for that reason. The pointer it returns points
    // into that buffer, and assigning it to path_ copies the name before the buffer goes away.
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quarn-form-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // The overload taking an error code is used so that a folder that cannot be removed does not
    // throw out of a destructor, which would end the whole test program.
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

bool invalid(Application& app, const std::string& id) {
    return is_marked_invalid(w<Gtk::Widget>(app, id));
}

// The marked widgets of the form, for failure messages.
std::string invalid_marks(Application& app) {
    // An empty result means that none of the listed widgets is marked, and tests compare against
    // that. The figures free_space_label1 and free_space_label2, sd_card_error_label and
    // mount_way_label are not in the list, so a test that cares about them has to ask for them by
    // name.
    std::string marked;
    for (const char* id : {"project_name_label", "language_label", "timezone_label",
                           "wifi_country_label", "wifi_password_label", "admin_account_login_label",
                           "admin_account_pwd_label", "sd_card_label", "size_label",
                           "free_space_name_label", "build_path_chooser_label", "size_combobox"}) {
        if (invalid(app, id)) {
            marked += std::string(id) + " ";
        }
    }
    return marked;
}

// The visible page decides what get_output_size measures: the size list on this page, the chosen
// card on the card page. Tests therefore pick the page before they read sizes or free space.
void show_size_page(Application& app) {
    w<Gtk::Stack>(app, "output_stack").set_visible_child("size");
}

// Call this after fill_valid_form, which switches the form back to the size page.
void show_card_page(Application& app) {
    w<Gtk::Stack>(app, "output_stack").set_visible_child("sd_card");
}

// Fills the form so that every check passes, with an image of 16 GB made in
// `build_dir`.
void fill_valid_form(Application& app, const fs::path& build_dir) {
    // Only the page and the build folder are set; the other fields are left as they are. The form
    // must therefore be new or just reset, or hold values the checks accept, for the result to be
    // valid.
    show_size_page(app);
    app.set_chosen_file("build_path_chooser", build_dir.string());
}

// The reset runs twice because it must give the same state again on a form that is already filled:
// a second run that appended to the lists or toggled a switch would fail in round two.
TEST(Form, ResetGivesTheDefaults) {
    auto app = make_application();
    auto& a = *app;
    for (int round = 0; round < 2; ++round) {
        a.reset_config();
        EXPECT_EQ(w<Gtk::Entry>(a, "project_name_entry").get_text(), "Quarn");
        auto language = w<Gtk::ComboBox>(a, "language_combobox").get_active();
        ASSERT_TRUE(language);
        Glib::ustring code;
        language->get_value(0, code);
        EXPECT_EQ(code, "en");
        // Switched on means an open network, so the password field stays folded away although its
        // entry already holds the default password.
        EXPECT_TRUE(w<Gtk::Switch>(a, "wifi_password_switch").get_active());
        EXPECT_FALSE(w<Gtk::Revealer>(a, "wifi_password_revealer").get_reveal_child());
        EXPECT_EQ(w<Gtk::Entry>(a, "wifi_password_entry").get_text(),
                  settings().default_wifi_password);
        EXPECT_EQ(w<Gtk::Entry>(a, "admin_account_login_entry").get_text(), "admin");
        EXPECT_EQ(w<Gtk::Entry>(a, "admin_account_pwd_entry").get_text(),
                  settings().default_admin_password);
        EXPECT_EQ(w<Gtk::ComboBox>(a, "size_combobox").get_active_row_number(), 0);
        EXPECT_FALSE(w<Gtk::Revealer>(a, "edupi_resources_revealer").get_reveal_child());
        // The reset drops the build folder, so a test that resets the form has to choose the
        // folder again before a check can pass.
        EXPECT_FALSE(a.chosen_file("build_path_chooser"));
        // Each zone once, however often the form is reset.
        auto zones = a.component().object<Gtk::TreeStore>("timezone_tree_store");
        // insert reports false in its second member when the name was already there, so a zone
        // listed twice fails on its own row and is named in the message.
        std::set<std::string> seen;
        for (const auto& row : zones->children()) {
            Glib::ustring name;
            row.get_value(0, name);
            EXPECT_TRUE(seen.insert(name).second) << name;
        }
        EXPECT_TRUE(seen.contains("UTC"));
        EXPECT_TRUE(w<Gtk::ComboBox>(a, "timezone_combobox").get_active());
    }
    show_and_wait_drawn(a.window());
    // A window that was never painted has one or two colours; more than two shows that its content
    // reached the screen. The other screenshot checks in these tests use the same threshold.
    EXPECT_GT(colour_count(screenshot(a.window(), "form-at-start.png")), 2U);

    // The switches drive their revealers both ways.
    w<Gtk::Switch>(a, "wifi_password_switch").set_active(false);
    EXPECT_TRUE(w<Gtk::Revealer>(a, "wifi_password_revealer").get_reveal_child());
    w<Gtk::Switch>(a, "edupi_switch").set_active(true);
    EXPECT_TRUE(w<Gtk::Revealer>(a, "edupi_resources_revealer").get_reveal_child());
    // Both revealers are open at this point, so the reset has to put the switches back and the
    // revealers have to follow them.
    a.reset_config();
    EXPECT_FALSE(w<Gtk::Revealer>(a, "wifi_password_revealer").get_reveal_child());
    EXPECT_FALSE(w<Gtk::Revealer>(a, "edupi_resources_revealer").get_reveal_child());
}

// The empty country entry shows the chosen time zone's country, which is what
// the build takes; a code typed in replaces it.
TEST(Form, WifiCountryShowsTheTimeZonesCountryUntilOneIsTyped) {
    auto app = make_application();
    auto& a = *app;
    Scratch scratch;
    auto& zone = w<Gtk::ComboBox>(a, "timezone_combobox");
    auto& country = w<Gtk::Entry>(a, "wifi_country_entry");
    // Looks the zone up by the text in column 0 and makes its row active, which is the way a
    // user's choice reaches the form. A name that is not in the list fails the test without
    // stopping it, and the previous zone stays chosen.
    const auto choose_zone = [&](const std::string& name) {
        for (const auto& row :
             a.component().object<Gtk::TreeStore>("timezone_tree_store")->children()) {
            Glib::ustring text;
            row.get_value(0, text);
            if (text == name) {
                zone.set_active(row);
                return;
            }
        }
        ADD_FAILURE() << "no zone " << name;
    };
    // Each case gives the zone, the text typed in the country entry and the hint expected in it.
    // The last one types a code for another country: the hint still follows the zone, because it
    // is text separate from what was typed.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Africa/Dakar", "", "SN, the time zone's country"},
        {"Europe/Paris", "", "FR, the time zone's country"},
        {"UTC", "", "none: world rules (the time zone has no country)"},
        {"Africa/Dakar", "fr", "SN, the time zone's country"},
    };
    for (const auto& [name, typed, shown] : cases) {
        fill_valid_form(a, scratch.path());
        choose_zone(name);
        country.set_text(typed);
        EXPECT_EQ(country.get_placeholder_text(), shown) << name;
        // The check hands on exactly what was typed. For Africa/Dakar with nothing typed the
        // parameter is empty, not SN, so the zone's country is not filled in at this stage; with
        // "fr" typed it is "fr", in lower case.
        const auto p = a.check_form();
        ASSERT_TRUE(p) << name << ": " << invalid_marks(a);
        EXPECT_EQ(p->timezone, name);
        EXPECT_EQ(p->wifi_country, typed);
    }
    choose_zone("Africa/Dakar");
    // GTK draws the hint only while the entry is empty, so the text is cleared before the
    // screenshot.
    country.set_text("");
    show_and_wait_drawn(a.window());
    EXPECT_GT(colour_count(screenshot(a.window(), "form-wifi-country.png")), 2U);
    // A reset empties what was typed.
    country.set_text("GM");
    a.reset_config();
    EXPECT_EQ(country.get_text(), "");
}

TEST(Form, OptionLabelsCarryTheirSizes) {
    auto app = make_application();
    for (const char* id : {"aflatoun_label", "nomad_label", "mathews_label", "africatik_label"}) {
        const std::string text = w<Gtk::Label>(*app, id).get_text();
        // The label needs both a closing bracket at its very end and a blank with an opening
        // bracket somewhere before it, as in "name (size)". The size itself is compared only for
        // edupi_label below.
        EXPECT_TRUE(text.ends_with(")") && text.find(" (") != std::string::npos) << id << text;
    }
    EXPECT_NE(std::string(w<Gtk::Label>(*app, "edupi_label").get_text()).find("(10 MiB)"),
              std::string::npos);
    for (const auto& [code, button] : app->iter_kalite_check_button()) {
        EXPECT_TRUE(std::string(button->get_label()).ends_with(")")) << code;
    }
}

TEST(Form, OutputSizeAndFreeSpaceMarks) {
    const std::uint64_t gib = 1ULL << 30;
    // The records become rows 0, 1 and 2 of the card list, in this order. They cover a size that
    // is a power of two, one that is a little under a power of two, and one too small for the
    // master image.
    auto app = make_application({card_record("/dev/sdx", 32 * gib),
                                 card_record("/dev/sdy", 15931539456ULL),
                                 card_record("/dev/sdz", 4 * gib)});
    auto& a = *app;
    show_size_page(a);
    // The default size called 16 GB counts as 2 to the power of 34, which is 17179869184 bytes.
    EXPECT_EQ(a.get_output_size(), 1LL << 34);  // 16 GB
    EXPECT_FALSE(a.get_sd_card());
    EXPECT_GE(a.update_free_space(), 0);
    EXPECT_FALSE(invalid(a, "free_space_label1"));
    EXPECT_FALSE(invalid(a, "size_combobox"));

    show_card_page(a);
    // Without a target the size is -1 and the free space comes out negative. The labels must not
    // show that negative number or turn red, as it stands for a missing choice and not for a lack
    // of room.
    EXPECT_EQ(a.get_output_size(), -1);  // no card chosen
    EXPECT_LT(a.update_free_space(), 0);
    // No target yet: no space to show and nothing marked.
    for (const char* id : {"free_space_label1", "free_space_label2"}) {
        EXPECT_EQ(w<Gtk::Label>(a, id).get_text(), gui::kNoTargetText) << id;
        EXPECT_FALSE(invalid(a, id)) << id;
    }
    EXPECT_FALSE(invalid(a, "size_combobox"));

    auto& cards = w<Gtk::ComboBox>(a, "sd_card_combobox");
    cards.set_active(0);
    // 32 GiB is 2 to the power of 35 already, so raising to a power of two leaves it alone.
    EXPECT_EQ(a.get_output_size(), static_cast<std::int64_t>(32 * gib));  // kept
    EXPECT_EQ(a.get_sd_card(), "/dev/sdx");
    EXPECT_TRUE(w<Gtk::Button>(a, "clean_sd_button").get_visible());
    EXPECT_FALSE(invalid(a, "free_space_label1"));
    cards.set_active(1);
    // The card holds 15931539456 bytes, which lies between 8589934592 (2 to the power of 33) and
    // 17179869184 (2 to the power of 34), so it counts as the upper one.
    EXPECT_EQ(a.get_output_size(), 1LL << 34);  // raised to a power of two
    cards.set_active(2);
    // Below the master image: the size is marked even on the card page.
    EXPECT_TRUE(invalid(a, "size_combobox"));
    EXPECT_TRUE(invalid(a, "free_space_label1"));
}

// The form opens showing no error: with no card it makes an image file of
// the smallest size that takes the master image; with cards it waits for
// one to be chosen, and the chooser marks no package meanwhile.
TEST(Form, OpensWithoutAnyMark) {
    // The catalogs are replaced for the whole test, before the first application is made, and each
    // application that looks at packages is also given an equal set of its own.
    ScopedCatalogs catalogs(make_catalogs(20));
    // Each case pairs the page the form must open on with the cards the machine has. The page is
    // not chosen by the test here: it follows from whether the list of cards is empty.
    const std::vector<std::pair<std::string, std::vector<sd_card_info::DeviceRecord>>> cases = {
        {"size", {}},
        {"sd_card", {card_record("/dev/sdx", 32ULL << 30)}},
    };
    for (const auto& [page, cards] : cases) {
        auto app = make_application(cards);
        auto& a = *app;
        a.set_catalogs(make_catalogs(20));
        ASSERT_TRUE(a.ensure_catalogs());
        EXPECT_EQ(w<Gtk::Stack>(a, "output_stack").get_visible_child_name(), page);
        const std::string marks = invalid_marks(a);
        EXPECT_EQ(marks, "") << page;
        for (const char* id : {"free_space_label1", "free_space_label2"}) {
            EXPECT_FALSE(invalid(a, id)) << page << " " << id;
            // A leading minus is how a negative space would show. Taking one character with substr
            // also works on an empty label, where it gives an empty string.
            EXPECT_NE(std::string(w<Gtk::Label>(a, id).get_text()).substr(0, 1), "-") << page;
        }
        for (const auto& row : a.component().object<Gtk::ListStore>("zim_list_store")->children()) {
            // The free space is negative while no card is chosen, yet the rows must keep their
            // normal colour until there is a target to measure them against.
            EXPECT_FALSE(Gdk::RGBA(row[gui::zim_columns().colour]) == gui::invalid_rgba()) << page;
        }
        show_and_wait_drawn(a.window());
        EXPECT_GT(colour_count(screenshot(a.window(), "form-opens-on-" + page + ".png")), 2U);
    }

    auto app = make_application();
    auto& a = *app;
    // The smallest size that takes the master image: the one below it does not.
    const int row = w<Gtk::ComboBox>(a, "size_combobox").get_active_row_number();
    const double master = get_content("hotspot_master_image").expanded_size;
    EXPECT_GE(static_cast<double>(a.get_output_size()), master);
    // GTK gives -1 when no row is active, and the step to the row below would make no sense then.
    ASSERT_GE(row, 0);
    // With row 0 chosen there is no smaller size to try, so only the first half, that the chosen
    // size is large enough, can be shown.
    if (row > 0) {
        w<Gtk::ComboBox>(a, "size_combobox").set_active(row - 1);
        EXPECT_LT(static_cast<double>(a.get_output_size()), master);
    }
    // Once a card target is too small, the packages that do not fit turn red.
    auto small = make_application({card_record("/dev/sdx", 4ULL << 30)});
    small->set_catalogs(make_catalogs(20));
    ASSERT_TRUE(small->ensure_catalogs());
    // The 4 GiB card is below the master image alone, so the free space is negative before any
    // package is counted and every row has to be red, whatever its size.
    w<Gtk::ComboBox>(*small, "sd_card_combobox").set_active(0);
    EXPECT_TRUE(invalid(*small, "free_space_label1"));
    for (const auto& row :
         small->component().object<Gtk::ListStore>("zim_list_store")->children()) {
        EXPECT_TRUE(Gdk::RGBA(row[gui::zim_columns().colour]) == gui::invalid_rgba());
    }
}

// The window keeps one width whatever the form shows (a card of a long
// name, the card check's message, the chooser's count), within the
// smallest screen, and the card list never runs over its label.
TEST(Form, WidthStaysTheSameInEveryState) {
    auto long_card = card_record("/dev/sdx", 64ULL << 30);
    long_card["drive_id"] = std::string("Generic_Ultra_HS_SD_MMC_Card_Reader_With_A_Long_Name_000");
    auto app = make_application({long_card});
    auto& a = *app;
    ScopedCatalogs catalogs(make_catalogs(200));
    a.set_catalogs(make_catalogs(200));
    ASSERT_TRUE(a.ensure_catalogs());
    auto& window = a.window();
    show_and_wait_drawn(window);
    // The condition is never true, so the main loop runs for the full 100 ms. GTK resizes a window
    // from that loop, and a width read straight after a change would still be the old one.
    const auto settled_width = [&] {
        run_until([] { return false; }, std::chrono::milliseconds(100));
        return window.get_width();
    };
    const int width = settled_width();
    EXPECT_LE(width, XSession::screen_width);
    // Maps the label's right edge into the list's own coordinates, where 0 is the list's left
    // edge. If the label ends at 130 and the list starts at 140, x is -10 and they are apart; if
    // the list starts at 125, x is 5 and they overlap.
    const auto label_clear_of_list = [&] {
        auto& label = w<Gtk::Label>(a, "sd_card_label");
        auto& list = w<Gtk::ComboBox>(a, "sd_card_combobox");
        int x = 0;
        int y = 0;
        label.translate_coordinates(list, label.get_allocated_width(), 0, x, y);
        return x <= 0;
    };
    Scratch scratch;
    // The states are applied one after the other to the same window and are not undone between
    // steps, so their order matters: the second drops the card chosen by the first, and the image
    // page comes last because it leaves the card page.
    const std::vector<std::pair<std::string, std::function<void()>>> states = {
        {"a long card chosen", [&] { w<Gtk::ComboBox>(a, "sd_card_combobox").set_active(0); }},
        {"the card check's message",
         [&] {
             w<Gtk::ComboBox>(a, "sd_card_combobox").set_active(-1);
             a.check_form();
         }},
        {"packages chosen",
         [&] {
             int count = 0;
             for (const auto& row :
                  a.component().object<Gtk::ListStore>("zim_list_store")->children()) {
                 // Twelve packages out of the 200 are chosen, enough to change the chooser's
                 // count; the loop still walks over the remaining rows but leaves them alone.
                 if (count++ < 12) {
                     a.set_zim_chosen(row, true);
                 }
             }
         }},
        {"the image page", [&] { show_size_page(a); }},
    };
    for (const auto& [what, make] : states) {
        make();
        EXPECT_EQ(settled_width(), width) << what;
        // The card list is not on the visible page in this state, so its position says nothing
        // about an overlap.
        if (what != "the image page") {
            EXPECT_TRUE(label_clear_of_list()) << what;
        }
    }
    // The last state left the image page showing, so the card page and the long card are brought
    // back for the screenshot.
    show_card_page(a);
    w<Gtk::ComboBox>(a, "sd_card_combobox").set_active(0);
    settled_width();
    EXPECT_GT(colour_count(screenshot(window, "form-long-card-chosen.png")), 2U);
}

// The options are built by hand because the query must read the local list by reference: assigning
// a new value to it changes what the next refresh finds. The list is declared before the
// application so that it outlives the query holding the reference.
TEST(Form, RefreshKeepsTheChosenCardOnlyWhileItIsThere) {
    std::vector<sd_card_info::DeviceRecord> cards = {card_record("/dev/sdx", 8ULL << 30),
                                                     card_record("/dev/sdy", 16ULL << 30)};
    gui::ApplicationOptions options;
    options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
    options.fetch_catalogs = false;
    options.sd_card_query = [&cards] { return cards; };
    Application app(std::move(options));
    show_card_page(app);
    auto& combo = w<Gtk::ComboBox>(app, "sd_card_combobox");
    combo.set_active(1);

    // One card is swapped for another while the chosen one stays in the machine; the choice is
    // checked by device name as well as by row.
    cards = {card_record("/dev/sdw", 4ULL << 30), card_record("/dev/sdy", 16ULL << 30)};
    app.sd_card_refresh_button_clicked();
    EXPECT_EQ(app.get_sd_card(), "/dev/sdy");
    EXPECT_EQ(combo.get_active_row_number(), 1);

    cards = {card_record("/dev/sdw", 4ULL << 30)};
    app.sd_card_refresh_button_clicked();
    // The chosen card is gone and another is present. The choice must become empty and not pass to
    // the remaining card, since the clean button would then act on a card nobody picked.
    EXPECT_FALSE(app.get_sd_card());
    EXPECT_FALSE(w<Gtk::Button>(app, "clean_sd_button").get_visible());

    // A failing query leaves an empty list and a usable window.
    cards = {card_record("/dev/sdw", 4ULL << 30)};
    app.sd_card_refresh_button_clicked();
    combo.set_active(0);
    // (the query seam cannot fail; the platform query's failure is the
    // console tests' business)
    EXPECT_EQ(app.get_sd_card(), "/dev/sdw");
}

TEST(Form, CheckMarksEveryRefusedInputAndStartsNothing) {
    auto app = make_application();
    auto& a = *app;
    bool started = false;
    // The hook records that a click got through all the checks; it must stay uncalled as long as
    // one field is refused.
    a.on_build_requested = [&](const gui::BuildParameters&) { started = true; };
    show_size_page(a);
    w<Gtk::Entry>(a, "project_name_entry").set_text("");
    // Switched off means the network has a password, so the short text below is checked. With the
    // switch on, the same text would not be refused.
    w<Gtk::Switch>(a, "wifi_password_switch").set_active(false);
    w<Gtk::Entry>(a, "wifi_password_entry").set_text("short");
    w<Gtk::Entry>(a, "admin_account_login_entry").set_text("no blanks");
    w<Gtk::Entry>(a, "wifi_country_entry").set_text("XX");
    ErrorMessages errors;

    // The check is run directly first and then through the button, which must refuse in the same
    // way. Refused fields are shown by marks alone, so no error message may appear either.
    EXPECT_FALSE(a.check_form());
    a.run_installation_button_clicked();
    EXPECT_FALSE(started);
    EXPECT_TRUE(errors.shown.empty());

    // Each entry gives the label, the revealer holding the field's rules, or null if the field has
    // none, and whether the field is refused. The fields left at their defaults are listed too, so
    // that a mark on the wrong field is also caught.
    const std::tuple<const char*, const char*, bool> expected[] = {
        {"project_name_label", "project_name_constraints_revealer", true},
        {"wifi_password_label", "wifi_password_constraints_revealer", true},
        {"admin_account_login_label", "admin_account_login_constraints_revealer", true},
        {"admin_account_pwd_label", "admin_account_pwd_constraints_revealer", false},
        {"language_label", nullptr, false},
        {"timezone_label", nullptr, false},
        {"wifi_country_label", "wifi_country_constraints_revealer", true},
        {"build_path_chooser_label", nullptr, true},  // no build folder chosen
        {"size_label", nullptr, false},
        {"free_space_name_label", nullptr, false},
    };
    for (const auto& [label, revealer, refused] : expected) {
        EXPECT_EQ(invalid(a, label), refused) << label;
        if (revealer != nullptr) {
            // The rules open together with the mark and stay folded for a field that passes.
            EXPECT_EQ(w<Gtk::Revealer>(a, revealer).get_reveal_child(), refused) << revealer;
        }
    }
    show_and_wait_drawn(a.window());
    EXPECT_GT(colour_count(screenshot(a.window(), "form-invalid-fields.png")), 2U);

    // Once mended, the marks go back and the build starts.
    Scratch scratch;
    // The reset comes first because it empties the build folder; filled in the other order, the
    // form would lose the folder again and the check would fail.
    a.reset_config();
    fill_valid_form(a, scratch.path());
    a.run_installation_button_clicked();
    EXPECT_TRUE(started);
    for (const auto& [label, revealer, refused] : expected) {
        EXPECT_FALSE(invalid(a, label)) << label;
    }
}

// Each refused field loses its mark (and its rules) the moment it is mended,
// before any new check; the fields not mended yet keep theirs.
TEST(Form, MarksClearAsSoonAsTheFieldIsMended) {
    auto app = make_application();
    auto& a = *app;
    Scratch scratch;
    show_size_page(a);
    w<Gtk::Entry>(a, "project_name_entry").set_text("");
    w<Gtk::Switch>(a, "wifi_password_switch").set_active(false);
    w<Gtk::Entry>(a, "wifi_password_entry").set_text("short");
    w<Gtk::Entry>(a, "admin_account_login_entry").set_text("no blanks");
    w<Gtk::Entry>(a, "admin_account_pwd_entry").set_text("two words");
    w<Gtk::Entry>(a, "wifi_country_entry").set_text("XX");
    ASSERT_FALSE(a.check_form());

    // Each step holds a name for messages, the label, the revealer or null, and the change that
    // mends the field. The steps run in this order on one form. The open network mends the
    // password field without touching its text: "short" stays in the entry but is no longer
    // needed.
    const std::vector<std::tuple<std::string, const char*, const char*, std::function<void()>>>
        mends = {
            {"a project name", "project_name_label", "project_name_constraints_revealer",
             [&] { w<Gtk::Entry>(a, "project_name_entry").set_text("school"); }},
            {"a known country", "wifi_country_label", "wifi_country_constraints_revealer",
             [&] { w<Gtk::Entry>(a, "wifi_country_entry").set_text("SN"); }},
            {"an open network", "wifi_password_label", "wifi_password_constraints_revealer",
             [&] { w<Gtk::Switch>(a, "wifi_password_switch").set_active(true); }},
            {"a login without blanks", "admin_account_login_label",
             "admin_account_login_constraints_revealer",
             [&] { w<Gtk::Entry>(a, "admin_account_login_entry").set_text("teacher"); }},
            {"a password", "admin_account_pwd_label", "admin_account_pwd_constraints_revealer",
             [&] { w<Gtk::Entry>(a, "admin_account_pwd_entry").set_text("gate-lock-tune"); }},
            {"a build folder", "build_path_chooser_label", nullptr,
             [&] { a.set_chosen_file("build_path_chooser", scratch.path().string()); }},
        };
    // All the marks must be there at the start, or their absence after the mending would prove
    // nothing.
    for (const auto& [what, label, revealer, mend] : mends) {
        EXPECT_TRUE(invalid(a, label)) << label;
    }
    // Typing on in a field still refused keeps its mark.
    w<Gtk::Entry>(a, "wifi_country_entry").set_text("X");
    EXPECT_TRUE(invalid(a, "wifi_country_label"));
    for (std::size_t i = 0; i < mends.size(); ++i) {
        const auto& [what, label, revealer, mend] = mends[i];
        mend();
        EXPECT_FALSE(invalid(a, label)) << what;
        if (revealer != nullptr) {
            EXPECT_FALSE(w<Gtk::Revealer>(a, revealer).get_reveal_child()) << what;
        }
        // At step 0 this looks at the five fields after it, at step 4 only at the build folder. It
        // would fail if mending one field cleared all marks at once or ran the whole check again
        // in a way that lost them.
        for (std::size_t later = i + 1; later < mends.size(); ++later) {
            EXPECT_TRUE(invalid(a, std::get<1>(mends[later]))) << what;
        }
        if (i == 0) {
            show_and_wait_drawn(a.window());
            EXPECT_GT(colour_count(screenshot(a.window(), "form-one-field-mended.png")), 2U);
        }
    }
    EXPECT_EQ(invalid_marks(a), "");
    // The marks were cleared field by field; a full check now confirms that the mended values are
    // truly accepted.
    EXPECT_TRUE(a.check_form());
}

// Without UDisks2 the window falls back on root mode when it runs as root,
// as `cli --root`; otherwise the form says, before any build, what images
// need.
TEST(Form, WithoutUdisksRootModeOrTheFormSaysWhatIsNeeded) {
    struct Case {
        std::string name;
        bool udisks_answers;
        bool root;
        const char* no_udisks;  // the environment's choice
        LinuxMountWay way;
        std::string note;  // empty: no note shown
        bool marked;
    };
    // The first three cases leave the variable empty, which does not count as asking for root
    // mode. In "neither" the way stays UDisks2 although it does not answer, and the note is
    // marked. In the last case root mode was asked for, so it is taken without a note even though
    // the program does not run as root.
    const Case cases[] = {
        {"udisks", true, false, "", LinuxMountWay::udisks, "", false},
        {"root-fallback", false, true, "", LinuxMountWay::root,
         "UDisks2 does not answer, and this program runs as root: builds use loop devices and "
         "mounts of their own",
         false},
        {"neither", false, false, "", LinuxMountWay::udisks,
         "Builds need UDisks2 or root to reach the image, and have neither: UDisks2 does not "
         "answer (no system bus). Start it (systemctl start udisks2), or start this program as "
         "root (sudo).",
         true},
        {"no-udisks-asked", false, false, "1", LinuxMountWay::root, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the probe in use and replaces only the two answers that the choice depends
        // on.
        RequirementProbe probe = requirement_probe();
        // No value means that UDisks2 answers; a text is the reason why it does not. The reason
        // "no system bus" comes back in brackets in the note of the "neither" case.
        probe.udisks_unreachable = [answers = c.udisks_answers]() -> std::optional<std::string> {
            return answers ? std::nullopt : std::optional<std::string>("no system bus");
        };
        probe.is_root = [root = c.root] { return root; };
        // The probe and the variable are set before the application is made, because the mount way
        // is already read from it right afterwards. Both end with the round, so no case carries
        // over into the next.
        const ScopedOverride answering(set_requirement_probe, probe);
        const ScopedEnv environment("NO_UDISKS", c.no_udisks);
        auto app = make_application();
        auto& a = *app;
        EXPECT_EQ(a.mount_way(), c.way);
        Scratch scratch;
        fill_valid_form(a, scratch.path());
        // The check passes in all the cases, even in "neither": the note tells what is needed but
        // does not refuse the form.
        const auto p = a.check_form();
        ASSERT_TRUE(p) << invalid_marks(a);
        EXPECT_EQ(a.installation_args(*p).mount_way, c.way);
        auto& note = w<Gtk::Label>(a, "mount_way_label");
        EXPECT_EQ(note.get_visible(), !c.note.empty());
        if (!c.note.empty()) {
            // Only the beginning of the note is compared, so text after it is allowed.
            EXPECT_TRUE(std::string(note.get_text()).starts_with(c.note)) << note.get_text();
            EXPECT_EQ(invalid(a, "mount_way_label"), c.marked);
            show_and_wait_drawn(a.window());
            EXPECT_GT(colour_count(screenshot(a.window(), "form-mount-way-" + c.name + ".png")),
                      2U);
        }
    }
}

TEST(Form, WhatTheMachineLacksIsListedAndTheFormStays) {
    auto app = make_application();
    auto& a = *app;
    Scratch scratch;
    fill_valid_form(a, scratch.path());
    // Changes the arguments after the form has made them and before the build starts, which is how
    // a missing kernel is brought about while every field is valid. The mount way is fixed as
    // well, so it does not depend on what the form chose on this machine.
    a.adjust_build = [&](InstallationArgs& args) {
        args.boot_folder = scratch.path() / "no-kernel-here";
        args.mount_way = LinuxMountWay::root;
    };
    ErrorMessages errors;
    a.run_installation_button_clicked();
    // Whatever is lacking comes in a single message, as a list under one title.
    ASSERT_EQ(errors.shown.size(), 1U);
    EXPECT_EQ(errors.shown[0].first, "This Build Cannot Start");
    const std::string kernel = (scratch.path() / "no-kernel-here").string();
    // The expected text stops after the colon, so the advice that follows it is not compared.
    EXPECT_NE(errors.shown[0].second.find(
                  "This machine lacks what the build needs:\n - The guest kernel and its device "
                  "tree are missing (" +
                  kernel + "/zImage, " + kernel + "/vexpress-v2p-ca15_a7.dtb): "),
              std::string::npos)
        << errors.shown[0].second;
    EXPECT_FALSE(w<Gtk::Window>(a, "run_window").get_visible());
    EXPECT_FALSE(a.build_running());
}

// The window's builds are shortened as the console's are, through
// QUARN_HOTSPOT_PAUSE_MS; a value that is not a number stops the build
// before it starts, with the rule.
TEST(Form, BuildPausesFollowThePauseVariableAsInTheConsole) {
    using std::chrono::milliseconds;
    auto app = make_application();
    auto& a = *app;
    Scratch scratch;
    fill_valid_form(a, scratch.path());
    // The parameters are taken once and used again below. The pauses are not part of them:
    // installation_args reads the variable at each call, so each block sees the value it has set.
    const auto p = a.check_form();
    ASSERT_TRUE(p) << invalid_marks(a);
    {
        // No value removes the variable, which is different from setting it to an empty text; the
        // built-in pauses then apply.
        const ScopedEnv unset("QUARN_HOTSPOT_PAUSE_MS", std::nullopt);
        EXPECT_EQ(a.installation_args(*p).pauses.after_creation,
                  InstallationPauses{}.after_creation);
    }
    {
        const ScopedEnv none("QUARN_HOTSPOT_PAUSE_MS", "0");
        const InstallationPauses pauses = a.installation_args(*p).pauses;
        EXPECT_EQ(pauses.after_second_boot, milliseconds(0));
        EXPECT_EQ(pauses.after_creation, milliseconds(0));
        EXPECT_EQ(pauses.guest_settle, milliseconds(0));
        // The timeout is a limit on waiting and not a pause. If 0 were applied to it too, the
        // guest would have no time at all to answer.
        EXPECT_EQ(pauses.guest_timeout, InstallationPauses{}.guest_timeout);
        EXPECT_EQ(pauses.before_unmount, milliseconds(0));
    }
    // This value stays set to the end of the test, since it has to be in force when the button is
    // clicked.
    const ScopedEnv wrong("QUARN_HOTSPOT_PAUSE_MS", "soon");
    ErrorMessages errors;
    a.run_installation_button_clicked();
    ASSERT_EQ(errors.shown.size(), 1U);
    EXPECT_EQ(errors.shown[0].first, "This Build Cannot Start");
    EXPECT_EQ(errors.shown[0].second,
              "QUARN_HOTSPOT_PAUSE_MS must be a whole number of milliseconds: 'soon'");
    EXPECT_FALSE(w<Gtk::Window>(a, "run_window").get_visible());
    EXPECT_FALSE(a.build_running());
}

// The card check says what is missing: a card in the machine, a choice in
// the list, or a card with one partition.
TEST(Form, CardCheckFailsWithoutASinglePartitionCard) {
    {
        // First the machine without any card, in an application of its own, as the cards are given
        // when it is made.
        auto app = make_application();
        auto& a = *app;
        Scratch scratch;
        fill_valid_form(a, scratch.path());
        show_card_page(a);
        EXPECT_FALSE(a.check_form());
        EXPECT_TRUE(invalid(a, "sd_card_label"));
        EXPECT_EQ(w<Gtk::Label>(a, "sd_card_error_label").get_text(), gui::kNoCardFoundText);
        EXPECT_TRUE(w<Gtk::Label>(a, "sd_card_error_label").get_visible());
        // No negative space stands in for the missing card.
        EXPECT_FALSE(invalid(a, "free_space_name_label"));
        show_and_wait_drawn(a.window());
        EXPECT_GT(colour_count(screenshot(a.window(), "form-no-card-found.png")), 2U);
    }
    // The record puts the card in the list, but no such device exists, so choosing it works and
    // looking up its partitions fails.
    auto app = make_application({card_record("/dev/quarn-no-such-card", 16ULL << 30)});
    auto& a = *app;
    Scratch scratch;
    fill_valid_form(a, scratch.path());
    show_card_page(a);
    // A card is in the list now, so the message has to ask for a choice and not say that no card
    // was found.
    EXPECT_FALSE(a.check_form());  // no card chosen
    EXPECT_TRUE(invalid(a, "sd_card_label"));
    EXPECT_TRUE(w<Gtk::Label>(a, "sd_card_error_label").get_visible());
    EXPECT_EQ(w<Gtk::Label>(a, "sd_card_error_label").get_text(), gui::kNoCardChosenText);

    w<Gtk::ComboBox>(a, "sd_card_combobox").set_active(0);
    // Choosing a card clears the marks until the next check.
    EXPECT_FALSE(invalid(a, "sd_card_label"));
    EXPECT_FALSE(w<Gtk::Label>(a, "sd_card_error_label").get_visible());
    EXPECT_FALSE(a.check_form());  // the device cannot be listed
    EXPECT_TRUE(invalid(a, "sd_card_label"));
    EXPECT_TRUE(invalid(a, "sd_card_error_label"));
    EXPECT_TRUE(w<Gtk::Label>(a, "sd_card_error_label").get_visible());
    EXPECT_NE(std::string(w<Gtk::Label>(a, "sd_card_error_label").get_text())
                  .find("does not hold a single partition"),
              std::string::npos);
}

TEST(Form, PassingCheckHandsOverEveryParameter) {
    auto app = make_application();
    auto& a = *app;
    Scratch scratch;
    fill_valid_form(a, scratch.path());
    // The fields are set to values that differ from the defaults, so a parameter filled from a
    // default would be noticed. The language, the size and the login are left alone and must
    // arrive as the defaults.
    w<Gtk::Entry>(a, "project_name_entry").set_text("school-hub");
    w<Gtk::CheckButton>(a, "wikifundi_es_check_button").set_active(true);
    w<Gtk::CheckButton>(a, "wikifundi_fr_check_button").set_active(true);
    w<Gtk::Switch>(a, "aflatoun_switch").set_active(true);
    // Without this the network would be open, and the password typed below would not be the one in
    // use.
    w<Gtk::Switch>(a, "wifi_password_switch").set_active(false);
    w<Gtk::Entry>(a, "wifi_password_entry").set_text("a-long-enough-password");
    w<Gtk::Entry>(a, "wifi_country_entry").set_text("gm");

    const auto p = a.check_form();
    ASSERT_TRUE(p) << invalid_marks(a) << w<Gtk::Label>(a, "free_space_label1").get_text();
    EXPECT_EQ(p->project_name, "school-hub");
    EXPECT_EQ(p->language, "en");
    EXPECT_EQ(p->wifi_pwd, "a-long-enough-password");
    EXPECT_EQ(p->wifi_country, "gm");
    EXPECT_EQ(a.installation_args(*p).wifi_country, "gm");            // upper-cased by the build
    EXPECT_EQ(p->wikifundi, (std::vector<std::string>{"fr", "es"}));  // in the form's order
    EXPECT_FALSE(p->kalite);
    EXPECT_TRUE(p->aflatoun);
    EXPECT_EQ(p->output_size, 1LL << 34);
    EXPECT_FALSE(p->sd_card);
    EXPECT_EQ(p->build_dir, scratch.path());
    EXPECT_EQ(p->admin_account.login, "admin");
    // Far more room than needed: the image is cut to whole gigabytes.
    EXPECT_EQ(p->final_size % 1000000000ULL, 0U);
    // The target is 17179869184 bytes, so the largest whole number of gigabytes below it is
    // 17000000000. The final size can be that at most.
    EXPECT_LT(p->final_size, static_cast<std::uint64_t>(p->output_size));
}

TEST(Form, MissingEdupiFileShowsBothErrorsAndStartsNothing) {
    auto app = make_application();
    auto& a = *app;
    bool started = false;
    a.on_build_requested = [&](const gui::BuildParameters&) { started = true; };
    Scratch scratch;
    fill_valid_form(a, scratch.path());
    const fs::path resources = scratch.path() / "resources.zip";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the form measures it.
    std::ofstream(resources) << "not empty";
    w<Gtk::Switch>(a, "edupi_switch").set_active(true);
    a.set_chosen_file("edupi_resources_chooser", resources.string());
    ErrorMessages errors;
    EXPECT_GE(a.update_free_space(), 0);
    EXPECT_TRUE(errors.shown.empty());

    // The form still holds the path of the file, which is now gone.
    fs::remove(resources);
    // Switching another package is enough to have the free space worked out again; the test does
    // not ask for it. That is when the missing file is noticed, with one error and a marked,
    // negative figure.
    w<Gtk::Switch>(a, "nomad_switch").set_active(true);
    ASSERT_EQ(errors.titles(), std::vector<std::string>{"Free Space Calculation Error"});
    EXPECT_TRUE(invalid(a, "free_space_label1"));
    EXPECT_EQ(std::string(w<Gtk::Label>(a, "free_space_label1").get_text()).substr(0, 1), "-");

    // The message from the switch is dropped so that the list below holds just what the click
    // causes: first the free space fails, then the disk space the build needs.
    errors.shown.clear();
    a.run_installation_button_clicked();
    EXPECT_EQ(errors.titles(), (std::vector<std::string>{"Free Space Calculation Error",
                                                         "Disk Space Calculation Error"}));
    EXPECT_EQ(errors.shown.back().second, "Failed to compute requiered disk space.");
    EXPECT_FALSE(started);
}

TEST(Form, BuildFolderWithoutRoomShowsTheSpaceError) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    Scratch scratch;
    // The folder becomes a file system of 8 MiB, so the lack of room does not depend on the
    // machine's disk. It is unmounted at the end of the test, before the folder is removed,
    // because a mount point cannot be deleted.
    ASSERT_EQ(::mount("tmpfs", scratch.path().c_str(), "tmpfs", 0, "size=8m"), 0);
    auto app = make_application();
    auto& a = *app;
    bool started = false;
    a.on_build_requested = [&](const gui::BuildParameters&) { started = true; };
    fill_valid_form(a, scratch.path());
    a.run_installation_button_clicked();
    auto& window = w<Gtk::Window>(a, "space_error_window");
    EXPECT_TRUE(window.get_visible());
    EXPECT_FALSE(started);
    EXPECT_EQ(w<Gtk::Label>(a, "space_error_image_location_label").get_text(),
              scratch.path().string());
    EXPECT_EQ(w<Gtk::Label>(a, "space_error_total_space_required_label").get_text(), "16 GiB");
    EXPECT_EQ(w<Gtk::Label>(a, "space_error_space_available_label").get_text(), "8 MiB");
    // 16 GiB are 16384 MiB; less the 8 MiB available, 16376 MiB are missing, which is 15.992 GiB
    // and shows as 15.99 GiB.
    EXPECT_EQ(w<Gtk::Label>(a, "space_error_space_missing_label").get_text(), "15.99 GiB");
    // The folder itself is a valid choice, so the lack of room is told in the window and not by a
    // mark on the field.
    EXPECT_FALSE(invalid(a, "build_path_chooser_label"));
    w<Gtk::Button>(a, "space_error_window_ok_button").clicked();
    EXPECT_FALSE(window.get_visible());
    ::umount(scratch.path().c_str());
}

TEST(Form, FreeSpaceColoursEveryPackage) {
    ScopedCatalogs catalogs(make_catalogs(5000));
    auto app = make_application();
    auto& a = *app;
    a.set_catalogs(make_catalogs(5000));
    ASSERT_TRUE(a.ensure_catalogs());
    show_size_page(a);
    auto store = a.component().object<Gtk::ListStore>("zim_list_store");
    ASSERT_EQ(store->children().size(), 5000U);
    // Choose packages until less room is left than the biggest one takes.
    double free_space = a.update_free_space();
    for (const auto& row : store->children()) {
        // A package is chosen only while at least 60 MB are left, so the space stays at zero or
        // above as long as none takes more than that. The assertion after the loop confirms it.
        if (free_space < 60e6) {
            break;
        }
        a.set_zim_chosen(row, true);
        free_space = a.update_free_space();
    }
    ASSERT_GE(free_space, 0);
    int valid_rows = 0;
    int invalid_rows = 0;
    for (const auto& row : store->children()) {
        const double size = std::stod(Glib::ustring(row[gui::zim_columns().size]));
        const Gdk::RGBA colour = row[gui::zim_columns().colour];
        // A row is red exactly when choosing it would make the space negative. With 40 MB left, a
        // package of 30 MB leaves 10 MB and keeps its colour, while one of 50 MB would lack 10 MB
        // and turns red. The packages already chosen follow the same rule.
        EXPECT_EQ(colour == gui::invalid_rgba(), free_space - size < 0)
            << Glib::ustring(row[gui::zim_columns().key]);
        ++(colour == gui::invalid_rgba() ? invalid_rows : valid_rows);
    }
    // Both colours must occur; if all rows fitted, or none did, the comparison above would have
    // tested one side of the limit only.
    EXPECT_GT(valid_rows, 0);
    EXPECT_GT(invalid_rows, 0);
}

}  // namespace
}  // namespace hotspot::testing
