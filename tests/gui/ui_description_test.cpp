// The interface description the window is built from: every object the code
// looks up, of the kind it casts to, in the state the code counts on, laid out
// so that it fits a small screen.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gui_helpers.hpp"
#include "support/x_session.hpp"

namespace hotspot::testing {
namespace {

// These tests load the window description through GTK's builder and compare the result with what
// the program relies on. The table below pairs object ids with the types they must satisfy. Each
// fixture test works on its own freshly loaded set of objects, going from existence and type
// through models, starting state, mnemonics and accessible names to real drawing. The drawing
// tests put windows on the test screen, wait for them, and then measure allocations and take
// screenshots. One separate test, without the fixture, loads the picture files from the data
// directory.
struct Expected {
    const char* id;
    const char* kind;  // GType name; a subclass also serves
};

// Every object the code finds by its id.
const Expected kObjects[] = {
    // main window and form
    {"window", "GtkWindow"},
    {"menu_load_config", "GtkMenuItem"},
    {"menu_save_config", "GtkMenuItem"},
    {"menu_proxies", "GtkMenuItem"},
    {"menu_etcher", "GtkMenuItem"},
    {"menu_imdisk", "GtkMenuItem"},
    {"menu_quit", "GtkMenuItem"},
    {"menu_about", "GtkMenuItem"},
    {"menu_help", "GtkMenuItem"},
    {"project_name_label", "GtkLabel"},
    {"project_name_entry", "GtkEntry"},
    {"project_name_constraints_revealer", "GtkRevealer"},
    {"language_label", "GtkLabel"},
    {"language_combobox", "GtkComboBox"},
    {"language_tree_store", "GtkListStore"},
    {"timezone_label", "GtkLabel"},
    {"timezone_combobox", "GtkComboBox"},
    {"timezone_tree_store", "GtkTreeStore"},
    {"wifi_country_label", "GtkLabel"},
    {"wifi_country_entry", "GtkEntry"},
    {"wifi_country_constraints_revealer", "GtkRevealer"},
    {"wifi_password_label", "GtkLabel"},
    {"wifi_password_switch", "GtkSwitch"},
    {"wifi_password_revealer", "GtkRevealer"},
    {"wifi_password_entry", "GtkEntry"},
    {"wifi_password_constraints_revealer", "GtkRevealer"},
    {"admin_account_login_label", "GtkLabel"},
    {"admin_account_pwd_label", "GtkLabel"},
    {"admin_account_login_entry", "GtkEntry"},
    {"admin_account_pwd_entry", "GtkEntry"},
    {"admin_account_login_constraints_revealer", "GtkRevealer"},
    {"admin_account_pwd_constraints_revealer", "GtkRevealer"},
    {"logo_chooser", "GtkFileChooserButton"},
    {"favicon_chooser", "GtkFileChooserButton"},
    {"css_chooser", "GtkFileChooserButton"},
    {"logo_filter", "GtkFileFilter"},
    {"favicon_filter", "GtkFileFilter"},
    {"css_filter", "GtkFileFilter"},
    {"build_path_chooser_label", "GtkLabel"},
    {"build_path_chooser", "GtkFileChooserButton"},
    {"clean_cache_button", "GtkButton"},
    {"output_stack", "GtkStack"},
    {"sd_card_label", "GtkLabel"},
    {"sd_card_combobox", "GtkComboBox"},
    {"sd_card_refresh_button", "GtkButton"},
    {"clean_sd_button", "GtkButton"},
    {"sd_card_error_label", "GtkLabel"},
    {"size_label", "GtkLabel"},
    {"size_combobox", "GtkComboBox"},
    {"sizes_tree_store", "GtkListStore"},
    {"free_space_name_label", "GtkLabel"},
    {"free_space_label1", "GtkLabel"},
    {"free_space_label2", "GtkLabel"},
    {"kalite_fr_check_button", "GtkCheckButton"},
    {"kalite_en_check_button", "GtkCheckButton"},
    {"kalite_es_check_button", "GtkCheckButton"},
    {"wikifundi_fr_check_button", "GtkCheckButton"},
    {"wikifundi_en_check_button", "GtkCheckButton"},
    {"wikifundi_es_check_button", "GtkCheckButton"},
    {"aflatoun_switch", "GtkSwitch"},
    {"edupi_switch", "GtkSwitch"},
    {"nomad_switch", "GtkSwitch"},
    {"mathews_switch", "GtkSwitch"},
    {"africatik_switch", "GtkSwitch"},
    {"aflatoun_label", "GtkLabel"},
    {"edupi_label", "GtkLabel"},
    {"nomad_label", "GtkLabel"},
    {"mathews_label", "GtkLabel"},
    {"africatik_label", "GtkLabel"},
    {"edupi_resources_revealer", "GtkRevealer"},
    {"edupi_resources_url_entry", "GtkEntry"},
    {"edupi_resources_chooser", "GtkFileChooserButton"},
    {"edupi_resources_filter", "GtkFileFilter"},
    {"zim_choose_content_button", "GtkButton"},
    {"run_installation_button", "GtkButton"},
    // run window and its companions
    {"run_window", "GtkWindow"},
    {"run_step_label", "GtkLabel"},
    {"run_progressbar", "GtkProgressBar"},
    {"run_text_view", "GtkTextView"},
    {"run_install_running_buttons_revealer", "GtkRevealer"},
    {"run_install_done_buttons_revealer", "GtkRevealer"},
    {"run_abort_button", "GtkButton"},
    {"run_quit_button", "GtkButton"},
    {"run_copy_log_to_clipboard_button", "GtkButton"},
    {"run_new_install_button", "GtkButton"},
    {"done_window", "GtkWindow"},
    {"done_label", "GtkLabel"},
    {"done_window_ok_button", "GtkButton"},
    {"space_error_window", "GtkWindow"},
    {"space_error_image_location_label", "GtkLabel"},
    {"space_error_total_space_required_label", "GtkLabel"},
    {"space_error_space_available_label", "GtkLabel"},
    {"space_error_space_missing_label", "GtkLabel"},
    {"space_error_window_ok_button", "GtkButton"},
    // content chooser
    {"zim_window", "GtkWindow"},
    {"zim_language_tree_view", "GtkTreeView"},
    {"zim_tree_view", "GtkTreeView"},
    {"choosen_zim_tree_view", "GtkTreeView"},
    {"zim_window_done_button", "GtkButton"},
    // menus' windows
    {"proxies_dialog", "GtkWindow"},
    {"http_proxy_entry", "GtkEntry"},
    {"http_proxy_port_entry", "GtkEntry"},
    {"https_proxy_entry", "GtkEntry"},
    {"https_proxy_port_entry", "GtkEntry"},
    {"test_proxies_button", "GtkButton"},
    {"reset_proxies_button", "GtkButton"},
    {"save_proxies_button", "GtkButton"},
    {"about_dialog", "GtkAboutDialog"},
};

// Ids of the windows that must start hidden and whose contents the visibility test walks. A new
// window has to be added here as well as to the table above, or its starting state goes unchecked.
const char* const kTopLevels[] = {
    "window",     "run_window",     "done_window", "space_error_window",
    "zim_window", "proxies_dialog", "about_dialog"};

// Shown by the code only when they apply.
const std::set<std::string> kHiddenAtFirst = {"menu_imdisk", "clean_cache_button",
                                              "clean_sd_button", "sd_card_error_label",
                                              "mount_way_label"};

// GoogleTest builds a new fixture object for each test, so revealers opened, switches flipped or
// windows shown in one test cannot affect the next.
class UiDescription : public ::testing::Test {
  protected:
    // Fetches an object by id as the wanted gtkmm class. An unknown id and an object of another
    // class both end in a null result and a recorded failure. The failure does not stop the test,
    // so callers that go on to use the pointer assert on it first. The pointer is borrowed: the
    // temporary reference is dropped here, and the builder's own reference keeps the object alive.
    template <typename T>
    T* get(const std::string& id) {
        auto* object = dynamic_cast<T*>(ui_->get_object(id).get());
        EXPECT_NE(object, nullptr) << id;
        return object;
    }

    // Loaded by the member initialiser, before the test body runs. It must outlive the raw
    // pointers that get() hands out, which it does as a member of the fixture.
    Glib::RefPtr<Gtk::Builder> ui_ = load_ui();
};

// Missing ids and unknown type names stop the test at once, while a wrong kind is only recorded,
// so one run can list several mismatches.
TEST_F(UiDescription, HoldsEveryObjectTheCodeLooksUpWithItsKind) {
    for (const auto& [id, kind] : kObjects) {
        GObject* object = gtk_builder_get_object(ui_->gobj(), id);
        ASSERT_NE(object, nullptr) << "no object " << id;
        // The lookup gives G_TYPE_INVALID for a name that no registered type has, so a misspelt
        // kind in the table is reported as such and not as a mismatch of the object.
        const GType wanted = g_type_from_name(kind);
        ASSERT_NE(wanted, G_TYPE_INVALID) << kind;
        // The test accepts derived types: an object listed as GtkButton passes if it is a
        // GtkCheckButton, but one listed as GtkCheckButton fails if it is a plain GtkButton.
        EXPECT_TRUE(g_type_is_a(G_OBJECT_TYPE(object), wanted))
            << id << " is a " << G_OBJECT_TYPE_NAME(object) << ", not a " << kind;
    }
}

// Searches the raw XML, because the built objects do not tell which handlers the description asked
// for.
TEST_F(UiDescription, NamesNoSignalHandlerSinceTheCodeConnectsThemAll) {
    std::ifstream in(std::string(HOTSPOT_DATA_DIR) + "/ui.glade");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // A file that cannot be opened reads as an empty string, in which no signal would be found.
    // Without this line the test would then pass having looked at nothing.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("<signal"), std::string::npos);
}

TEST_F(UiDescription, ModelsHaveTheirTextColumnsAndComboBoxesShowThem) {
    // A model, the number of text columns it must have, and the combo box that must be bound to
    // it.
    struct Model {
        const char* id;
        int columns;
        const char* combo;
    };
    for (const auto& [id, columns, combo] : {Model{"language_tree_store", 2, "language_combobox"},
                                             Model{"timezone_tree_store", 1, "timezone_combobox"},
                                             Model{"sizes_tree_store", 2, "size_combobox"}}) {
        // Asking for the TreeModel interface lets one call serve both list stores and tree stores.
        auto* model = get<Gtk::TreeModel>(id);
        ASSERT_NE(model, nullptr);
        // Stops on a mismatch because the loop below asks for the type of each column by index,
        // which is valid only for columns the model has.
        ASSERT_EQ(model->get_n_columns(), columns) << id;
        for (int c = 0; c < columns; ++c) {
            EXPECT_EQ(model->get_column_type(c), G_TYPE_STRING) << id << " column " << c;
        }
        auto* combo_box = get<Gtk::ComboBox>(combo);
        ASSERT_NE(combo_box, nullptr);
        // Compares the underlying C objects, so the combo box must hold this very model and not
        // another with the same layout.
        EXPECT_EQ(combo_box->get_model()->gobj(), model->gobj()) << combo;
        // The code adds the one text cell each shows; one here would show
        // every text twice.
        EXPECT_TRUE(combo_box->get_cells().empty()) << combo;
    }
    EXPECT_FALSE(get<Gtk::ComboBox>("sd_card_combobox")->get_model())
        << "the code gives the SD-card chooser its model";
}

TEST_F(UiDescription, FileChoosersOpenAFileOrSelectTheBuildFolder) {
    // The build path takes a folder, the others a file. The two actions decide what the user can
    // pick, so a wrong one would hand the code a path of the other sort.
    const std::map<std::string, Gtk::FileChooserAction> actions = {
        {"logo_chooser", Gtk::FILE_CHOOSER_ACTION_OPEN},
        {"favicon_chooser", Gtk::FILE_CHOOSER_ACTION_OPEN},
        {"css_chooser", Gtk::FILE_CHOOSER_ACTION_OPEN},
        {"edupi_resources_chooser", Gtk::FILE_CHOOSER_ACTION_OPEN},
        {"build_path_chooser", Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER}};
    for (const auto& [id, action] : actions) {
        auto* chooser = get<Gtk::FileChooserButton>(id);
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->get_action(), action) << id;
    }
}

TEST_F(UiDescription, OutputStackHasTheCardPageAndTheSizePageAndASwitcher) {
    auto* stack = get<Gtk::Stack>("output_stack");
    ASSERT_NE(stack, nullptr);
    auto* card_page = stack->get_child_by_name("sd_card");
    ASSERT_NE(card_page, nullptr);
    // The card page has to be the one in front from the start, without any code selecting it.
    EXPECT_EQ(stack->get_visible_child_name(), "sd_card");
    const auto pages = stack->get_children();
    ASSERT_EQ(pages.size(), 2u);
    // With exactly two pages, the one that is not the card page must be the size page, whichever
    // order the stack returns them in. The count asserted above is what makes this choice valid.
    auto* size_page = pages[0] == card_page ? pages[1] : pages[0];
    // Confirms the name of the other page. As the stack holds two children and one is named
    // \"sd_card\", a child found as \"size\" can only be size_page.
    EXPECT_NE(gtk_stack_get_child_by_name(stack->gobj(), "size"), nullptr);

    for (const char* id : {"sd_card_label", "sd_card_combobox", "sd_card_refresh_button",
                           "clean_sd_button", "sd_card_error_label"}) {
        // Being an ancestor covers any depth, so boxes and grids may be put between the page and
        // its controls without breaking this.
        EXPECT_TRUE(widget(ui_, id)->is_ancestor(*card_page)) << id << " is not on the card page";
    }
    for (const char* id : {"size_label", "size_combobox"}) {
        EXPECT_TRUE(widget(ui_, id)->is_ancestor(*size_page)) << id << " is not on the size page";
    }
    // Each page needs a title for the switcher to show it by.
    for (auto* page : pages) {
        // The title belongs to the pairing of stack and child, not to the page widget, so it is
        // read through the container. The value must be initialised to the string type before the
        // call, which fills it in. A page without a title gives an empty string and fails.
        Glib::Value<Glib::ustring> title;
        title.init(Glib::Value<Glib::ustring>::value_type());
        gtk_container_child_get_property(GTK_CONTAINER(stack->gobj()), page->gobj(), "title",
                                         title.gobj());
        EXPECT_FALSE(title.get().empty());
    }

    auto* window = get<Gtk::Window>("window");
    ASSERT_NE(window, nullptr);
    const auto all = descendants(*window);
    // The switcher must point at this stack; one elsewhere in the window that is bound to another
    // stack or to none does not count.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [stack](Gtk::Widget* w) {
        auto* switcher = dynamic_cast<Gtk::StackSwitcher*>(w);
        return switcher && switcher->get_stack() == stack;
    })) << "no switcher shows the output pages";
}

// show_all() is never called: every widget is visible unless it must start
// hidden, and the hidden ones are exactly those the code shows later.
TEST_F(UiDescription, StartsWithTopLevelsHiddenAndOnlyTheOptionalWidgetsHidden) {
    for (const char* id : kTopLevels) {
        auto* top = get<Gtk::Window>(id);
        ASSERT_NE(top, nullptr);
        // Tells whether the window itself is flagged visible. Were one flagged so in the
        // description, it would appear as soon as the builder made it, before the code had filled
        // it in.
        EXPECT_FALSE(top->get_visible()) << id << " must start hidden";
        if (GTK_IS_ABOUT_DIALOG(top->gobj())) {
            continue;  // its insides are the toolkit's, shown by it
        }
        for (auto* w : descendants(*top)) {
            // The builder id can be null for widgets that GTK creates inside others, and a
            // std::string must not be built from null. Such a widget gets an empty id, which is
            // not in the hidden set, so it is expected to be visible.
            const std::string id_of = gtk_buildable_get_name(GTK_BUILDABLE(w->gobj()))
                                          ? gtk_buildable_get_name(GTK_BUILDABLE(w->gobj()))
                                          : "";
            if (GTK_IS_BUTTON_BOX(w->gobj())) {
                continue;  // a dialog's own button row, shown by the dialog as needed
            }
            // Checks both directions. For \"clean_sd_button\" the count is 1, so it must be
            // hidden; for \"size_label\" it is 0, so it must be visible. get_visible() reads the
            // widget's own flag and ignores its parents, so the answer holds although the window
            // around it is still hidden.
            EXPECT_EQ(w->get_visible(), kHiddenAtFirst.count(id_of) == 0)
                << G_OBJECT_TYPE_NAME(w->gobj()) << " '" << id_of << "' in " << id;
        }
    }
}

// The two switches work in opposite senses: the password entry is revealed while its switch is
// off, the resources fields while theirs is on. With the starting values true and false, both
// revealers must therefore be closed.
TEST_F(UiDescription, RevealersStartAsTheirSwitchesAndTheFormCheckWouldLeaveThem) {
    auto* wifi_switch = get<Gtk::Switch>("wifi_password_switch");
    auto* edupi_switch = get<Gtk::Switch>("edupi_switch");
    ASSERT_TRUE(wifi_switch && edupi_switch);
    // The reset sets the switches to these values; a switch that already has
    // its value emits no change, so the revealers must already agree.
    EXPECT_TRUE(wifi_switch->get_active());
    EXPECT_FALSE(edupi_switch->get_active());
    EXPECT_EQ(get<Gtk::Revealer>("wifi_password_revealer")->get_reveal_child(),
              !wifi_switch->get_active());
    EXPECT_EQ(get<Gtk::Revealer>("edupi_resources_revealer")->get_reveal_child(),
              edupi_switch->get_active());
    // A field outside its revealer would stay on screen whatever the switch says, so the nesting
    // is checked as well as the state.
    EXPECT_TRUE(
        widget(ui_, "wifi_password_entry")->is_ancestor(*widget(ui_, "wifi_password_revealer")));
    for (const char* id : {"edupi_resources_url_entry", "edupi_resources_chooser"}) {
        EXPECT_TRUE(widget(ui_, id)->is_ancestor(*widget(ui_, "edupi_resources_revealer"))) << id;
    }
    for (const char* id :
         {"project_name_constraints_revealer", "wifi_country_constraints_revealer",
          "wifi_password_constraints_revealer", "admin_account_login_constraints_revealer",
          "admin_account_pwd_constraints_revealer"}) {
        auto* revealer = get<Gtk::Revealer>(id);
        ASSERT_NE(revealer, nullptr);
        EXPECT_FALSE(revealer->get_reveal_child()) << id << ": no complaint before a check";
        // An empty revealer gives a null child, and the cast keeps it null, so the assertion below
        // catches both a missing child and one that is not a label.
        auto* rules = dynamic_cast<Gtk::Label*>(revealer->get_child());
        ASSERT_NE(rules, nullptr) << id << " holds no text";
        EXPECT_FALSE(rules->get_text().empty()) << id;
    }
    // GTK draws a progress bar's text only when this property is set; text given to the bar later
    // would otherwise not appear.
    EXPECT_TRUE(get<Gtk::ProgressBar>("run_progressbar")->get_show_text());
}

TEST_F(UiDescription, FormLabelsCarryDistinctMnemonicsForTheirFields) {
    const std::map<std::string, std::string> fields = {
        {"project_name_label", "project_name_entry"},
        {"language_label", "language_combobox"},
        {"timezone_label", "timezone_combobox"},
        {"wifi_country_label", "wifi_country_entry"},
        {"wifi_password_label", "wifi_password_entry"},
        {"admin_account_login_label", "admin_account_login_entry"},
        {"admin_account_pwd_label", "admin_account_pwd_entry"},
        {"build_path_chooser_label", "build_path_chooser"},
        {"sd_card_label", "sd_card_combobox"},
        {"size_label", "size_combobox"}};
    for (const auto& [label_id, field_id] : fields) {
        auto* label = get<Gtk::Label>(label_id);
        ASSERT_NE(label, nullptr);
        // This link is what makes the label's Alt key act on the field. It also has to be the
        // right field, since a label bound to its neighbour would move the focus to the wrong
        // place.
        EXPECT_EQ(label->get_mnemonic_widget(), widget(ui_, field_id)) << label_id;
        // GDK_KEY_VoidSymbol is GTK's value for a label with no mnemonic, that is, no underlined
        // letter in its text.
        EXPECT_NE(label->get_mnemonic_keyval(), GDK_KEY_VoidSymbol) << label_id;
    }
    // Within the main window (its menu bar included, not the menus' items)
    // one Alt key reaches one control.
    auto* window = get<Gtk::Window>("window");
    ASSERT_NE(window, nullptr);
    std::map<guint, std::string> keys;
    for (auto* w : descendants(*window)) {
        auto* label = dynamic_cast<Gtk::Label*>(w);
        bool in_menu = false;
        // Climbs to the root looking for a Gtk::Menu. A Gtk::MenuBar is not one, so the titles in
        // the bar still count, while items in the menus under it are left out and may reuse
        // letters.
        for (auto* up = w->get_parent(); up; up = up->get_parent()) {
            in_menu = in_menu || dynamic_cast<Gtk::Menu*>(up) != nullptr;
        }
        if (!label || in_menu || label->get_mnemonic_keyval() == GDK_KEY_VoidSymbol) {
            continue;
        }
        // Lower case makes \"_S\" and \"_s\" the same entry, as they are the same key to the user.
        const guint key = gdk_keyval_to_lower(label->get_mnemonic_keyval());
        // emplace() leaves an existing entry alone and returns false, so on a clash keys[key]
        // still names the label that took the letter first, and the message shows both.
        EXPECT_TRUE(keys.emplace(key, label->get_label()).second)
            << "\"" << label->get_label() << "\" and \"" << keys[key] << "\" share a mnemonic";
    }
    // The ten labels above need ten different keys, so fewer means the walk did not reach them
    // all, and the check for clashes would have proved little.
    EXPECT_GE(keys.size(), fields.size());
}

// Names are compared across all the windows together, not window by window, so a control can be
// found by its name alone. A control added to this list needs a name unlike every other one here.
TEST_F(UiDescription, ControlsThatTestsDriveHaveFixedDistinctAccessibleNames) {
    const char* const driven[] = {"project_name_entry",
                                  "language_combobox",
                                  "timezone_combobox",
                                  "wifi_country_entry",
                                  "wifi_password_switch",
                                  "wifi_password_entry",
                                  "admin_account_login_entry",
                                  "admin_account_pwd_entry",
                                  "logo_chooser",
                                  "favicon_chooser",
                                  "css_chooser",
                                  "build_path_chooser",
                                  "clean_cache_button",
                                  "sd_card_combobox",
                                  "sd_card_refresh_button",
                                  "clean_sd_button",
                                  "size_combobox",
                                  "kalite_fr_check_button",
                                  "kalite_en_check_button",
                                  "kalite_es_check_button",
                                  "wikifundi_fr_check_button",
                                  "wikifundi_en_check_button",
                                  "wikifundi_es_check_button",
                                  "aflatoun_switch",
                                  "edupi_switch",
                                  "nomad_switch",
                                  "mathews_switch",
                                  "africatik_switch",
                                  "edupi_resources_url_entry",
                                  "edupi_resources_chooser",
                                  "zim_choose_content_button",
                                  "run_installation_button",
                                  "free_space_label1",
                                  "free_space_label2",
                                  "project_name_label",
                                  "sd_card_error_label",
                                  "zim_language_tree_view",
                                  "zim_tree_view",
                                  "choosen_zim_tree_view",
                                  "zim_window_done_button",
                                  "run_abort_button",
                                  "run_quit_button",
                                  "run_copy_log_to_clipboard_button",
                                  "run_new_install_button",
                                  "run_step_label",
                                  "run_progressbar",
                                  "run_text_view",
                                  "done_label",
                                  "done_window_ok_button",
                                  "http_proxy_entry",
                                  "http_proxy_port_entry",
                                  "https_proxy_entry",
                                  "https_proxy_port_entry",
                                  "test_proxies_button",
                                  "reset_proxies_button",
                                  "save_proxies_button"};
    std::map<std::string, std::string> seen;
    for (const char* id : driven) {
        auto* w = widget(ui_, id);
        ASSERT_NE(w, nullptr) << id;
        // The name can be missing altogether or present but empty, and neither identifies a
        // control, so both are checked. The string belongs to the accessible object and is not
        // freed here.
        const char* name = atk_object_get_name(gtk_widget_get_accessible(w->gobj()));
        ASSERT_NE(name, nullptr) << id;
        EXPECT_STRNE(name, "") << id;
        // On a repeated name the map keeps the first id, which the message then shows beside the
        // second.
        EXPECT_TRUE(seen.emplace(name, id).second)
            << id << " and " << seen[name] << " are both \"" << name << "\"";
    }
    // The output pages are switched by buttons named after the pages' titles.
    auto* switcher = dynamic_cast<Gtk::Container*>(widget(ui_, "output_stack_switcher"));
    ASSERT_NE(switcher, nullptr);
    // A stack switcher makes one button for each page, so two buttons match the card and size
    // pages.
    EXPECT_EQ(switcher->get_children().size(), 2u);
}

// Goes from the size asked for, through the size GTK computes, to the size the window really gets.
// Each can break the limit by itself: content that needs more room makes a window larger than its
// default size.
TEST_F(UiDescription, MainWindowFitsTheSmallestScreenAndItsFormNeedsNoScrollingAtFirst) {
    auto* window = get<Gtk::Window>("window");
    ASSERT_NE(window, nullptr);
    int default_width = 0;
    int default_height = 0;
    window->get_default_size(default_width, default_height);
    // A dimension that was not set is reported as -1 and meets these limits too; the natural size
    // below still bounds it.
    EXPECT_LE(default_width, 1000);
    EXPECT_LE(default_height, 720);

    Gtk::Requisition minimum;
    Gtk::Requisition natural;
    // The natural size can be computed before the window is shown, so a form that has grown too
    // large is caught without relying on how the window gets placed.
    window->get_preferred_size(minimum, natural);
    EXPECT_LE(natural.width, XSession::screen_width);
    EXPECT_LE(natural.height, XSession::screen_height);

    // Allocations and the scroll range are settled only once the window has been laid out, so
    // everything read below depends on this wait.
    show_and_wait_drawn(*window);
    EXPECT_LE(window->get_allocated_width(), XSession::screen_width);
    EXPECT_LE(window->get_allocated_height(), XSession::screen_height);
    auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(widget(ui_, "form_scroll"));
    ASSERT_NE(scroll, nullptr);
    const auto vertical = scroll->get_vadjustment();
    // The upper bound is the height of the content and the page size the height on view. One pixel
    // is allowed for: with 600 on view, content of 601 passes and 602 counts as cut.
    EXPECT_LE(vertical->get_upper(), vertical->get_page_size() + 1)
        << "the form is cut at the default size: " << vertical->get_upper() << " px tall in "
        << vertical->get_page_size();
    const auto picture = screenshot(*window, "description-main-window.png");
    ASSERT_TRUE(picture);
    // Equal widths show that the picture covers the whole window at one image pixel per window
    // unit.
    EXPECT_EQ(picture->get_width(), window->get_allocated_width());
    // A window that drew no content would show little more than a flat background, so more than
    // two colours is taken as a sign that widgets were painted.
    EXPECT_GT(colour_count(picture), 2u) << "the form looks blank";
}

// With every revealer open the form grows; the window must still fit, the
// form then scrolling instead.
TEST_F(UiDescription, MainWindowStillFitsWithEveryRuleAndEntryRevealed) {
    auto* window = get<Gtk::Window>("window");
    ASSERT_NE(window, nullptr);
    for (const char* id : {"project_name_constraints_revealer", "wifi_country_constraints_revealer",
                           "wifi_password_revealer", "wifi_password_constraints_revealer",
                           "admin_account_login_constraints_revealer",
                           "admin_account_pwd_constraints_revealer", "edupi_resources_revealer"}) {
        // Done before the window is shown, because a revealer that is not on screen goes straight
        // to its open state without an animation. The first layout then already has the full
        // height.
        get<Gtk::Revealer>(id)->set_reveal_child(true);
    }
    // The description connects no handlers, so flipping these switches does not move the
    // revealers. They are set to match the revealers opened above, giving the state a user would
    // see with both groups of fields open.
    get<Gtk::Switch>("wifi_password_switch")->set_active(false);
    get<Gtk::Switch>("edupi_switch")->set_active(true);
    // These three start hidden and take up no room until shown, so they are added to get the
    // fullest form.
    widget(ui_, "sd_card_error_label")->show();
    widget(ui_, "clean_sd_button")->show();
    widget(ui_, "clean_cache_button")->show();
    show_and_wait_drawn(*window);
    EXPECT_LE(window->get_allocated_width(), XSession::screen_width);
    EXPECT_LE(window->get_allocated_height(), XSession::screen_height);
    EXPECT_GT(colour_count(screenshot(*window, "description-everything-shown.png")), 2u);
}

// Each secondary window is drawn and kept as a picture for a person to judge.
TEST_F(UiDescription, SecondaryWindowsDrawWithinTheScreen) {
    // The main window is missing here because the two tests above draw it in its plain and its
    // fullest state.
    for (const char* id :
         {"run_window", "done_window", "space_error_window", "zim_window", "proxies_dialog"}) {
        auto* top = get<Gtk::Window>(id);
        ASSERT_NE(top, nullptr);
        show_and_wait_drawn(*top);
        EXPECT_LE(top->get_allocated_width(), XSession::screen_width) << id;
        EXPECT_LE(top->get_allocated_height(), XSession::screen_height) << id;
        // The file is named after the id, for example run_window.png, so each window keeps its own
        // picture.
        const auto picture = screenshot(*top, std::string(id) + ".png");
        ASSERT_TRUE(picture) << id;
        EXPECT_GT(colour_count(picture), 2u) << id << " looks blank";
        // Hidden before the next turn, so that only one of these windows is on the screen while it
        // is measured and captured.
        top->hide();
    }
}

// The pictures the windows show beside the description: readable by the
// toolkit, and the logo large enough to be scaled down to 200 pixels wide.
TEST(DataPictures, LoadAndAreLargeEnough) {
    // A file in the data directory and the least width in pixels it may have.
    struct Picture {
        const char* file;
        int min_width;
    };
    for (const auto& [file, min_width] : {Picture{"quarn-hotspot-logo.png", 200},
                                          Picture{"imdisk.png", 100}, Picture{"etcher.gif", 100}}) {
        Glib::RefPtr<Gdk::Pixbuf> pixbuf;
        try {
            // Loading throws a Glib::Error both for a file that cannot be read and for data that
            // is not a usable image. Catching it lets the failure name the file; FAIL() then
            // leaves the test, so pictures after it in the list are not tried.
            pixbuf = Gdk::Pixbuf::create_from_file(std::string(HOTSPOT_DATA_DIR) + "/" + file);
        } catch (const Glib::Error& e) {
            FAIL() << file << ": " << e.what();
        }
        // The limit itself is allowed: a logo 200 pixels wide passes, one of 199 fails, as it
        // would have to be enlarged.
        EXPECT_GE(pixbuf->get_width(), min_width) << file;
        EXPECT_GT(pixbuf->get_height(), 0) << file;
    }
}

}  // namespace
}  // namespace hotspot::testing
