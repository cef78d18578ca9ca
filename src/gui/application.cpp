/*
 * Runs the GTK main window in which a user describes a hotspot image or card and starts its build.
 * window_main prepares GTK, makes one Application and runs the main loop until the window closes.
 * The constructor connects signals, fills the models and the card list, then resets the form, in
 * that order, because the reset reads the stores filled before it. Changes to the content or the
 * target lead to update_free_space, which measures the content against the chosen output; the run
 * button goes through check_form, which turns the widgets into BuildParameters or refuses. File
 * choices set by code are kept in chosen_files_ beside the chooser buttons.
 */
#include "gui/application.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include "content/collection.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "gui/columns.hpp"
#include "gui/window_helpers.hpp"
#include "host/writer/etcher.hpp"
#include "pipeline/card_plan.hpp"
#include "pipeline/user_inputs.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/restorations.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace hotspot::gui {
namespace fs = std::filesystem;

// A column's number in the model is its place in this sequence, so key is 0 and name is 1.
// Anything that addresses a column by number, such as a cell renderer's attribute, depends on this
// order.
ZimColumns::ZimColumns() {
    add(key);
    add(name);
    add(url);
    add(description);
    add(human_size);
    add(languages);
    add(type);
    add(version);
    add(chosen);
    add(size);
    add(language_passes);
    add(colour);
}

// Made at the first call and shared from then on: a store and the code that reads its rows have to
// use the same column record. The first call has to come after GTK is initialised, since the
// columns register their types with GLib.
const ZimColumns& zim_columns() {
    static const ZimColumns columns;
    return columns;
}

// One text column for each entry of informations(), in the same order, so an index into
// informations() is also the model's column number. refresh_sd_card_list and the cell renderers
// rely on that match.
SdCardColumns::SdCardColumns() : columns(sd_card_info::informations().size()) {
    for (auto& column : columns) {
        add(column);
    }
}

const SdCardColumns& sd_card_columns() {
    static const SdCardColumns columns;
    return columns;
}

namespace {

// The widths of the card list's cells: device, size, model.
constexpr std::array<int, 3> kCardCellChars = {8, 9, 9};

// `column` is the model's column number, not a position in the combo box. The managed cell is
// released with the combo box that holds it.
void show_text_column(Gtk::ComboBox& combo, int column) {
    auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
    combo.pack_start(*cell, true);
    combo.add_attribute(*cell, "text", column);
}

// Takes the text's UTF-8 bytes as they are. Cells of a row can be passed directly, since they
// convert to Glib::ustring on the way in.
std::string text_of(const Glib::ustring& text) {
    return std::string(text);
}

}  // namespace

namespace {

// What the main window needs from the description; the secondary windows
// follow once it is drawn (or at the first use of one of them), since
// making them would delay the first frame by a tenth of a second.
const std::vector<Glib::ustring>& main_objects() {
    static const std::vector<Glib::ustring> ids = {"window",
                                                   "language_tree_store",
                                                   "timezone_tree_store",
                                                   "sizes_tree_store",
                                                   "logo_filter",
                                                   "favicon_filter",
                                                   "css_filter",
                                                   "edupi_resources_filter",
                                                   "left_captions_size_group",
                                                   "right_captions_size_group"};
    return ids;
}

const std::vector<Glib::ustring>& secondary_windows() {
    // The order is the loading order: next_secondary_ counts how many of these are loaded, and
    // load_secondary_windows takes the rest from that position.
    static const std::vector<Glib::ustring> ids = {"run_window",         "done_window",
                                                   "space_error_window", "zim_window",
                                                   "proxies_dialog",     "about_dialog"};
    return ids;
}

}  // namespace

// Members are initialised in the order of their declaration, so options_ has to stay declared
// ahead of component_, which reads ui_file from it.
Application::Application(ApplicationOptions options)
    : options_(std::move(options)), component_(options_.ui_file, main_objects()) {
    // Looking up an object that is not loaded yet brings in the secondary windows at once, so code
    // that needs one of them does not have to wait for the idle loading below.
    component_.on_first_miss([this] { load_secondary_windows(); });
    // What the form check logs (the card's partition test) opens the next
    // build's log, as the run window shows it.
    logger_ = std::make_unique<Logger>(component_);
    set_main_window(&window());

    connect_signals();

    const std::tuple<const char*, const char*, const char*, std::vector<const char*>> filters[] = {
        {"favicon_filter", "favicon_chooser", "Favicon (ICO, PNG)", {"*.png", "*.ico"}},
        {"logo_filter", "logo_chooser", "Logo (PNG)", {"*.png"}},
        {"css_filter", "css_chooser", "CSS File", {"*.css"}},
        {"edupi_resources_filter", "edupi_resources_chooser", "ZIP File", {"*.zip"}},
    };
    // Each filter object comes from the description without a name or patterns; it is completed
    // here and then attached to its chooser.
    for (const auto& [filter_id, chooser_id, name, patterns] : filters) {
        auto filter = component_.object<Gtk::FileFilter>(filter_id);
        filter->set_name(name);
        for (const char* pattern : patterns) {
            filter->add_pattern(pattern);
        }
        component_.widget<Gtk::FileChooserButton>(chooser_id).add_filter(filter);
    }

    if (platform() == Platform::on_win32) {
        component_.widget<Gtk::MenuItem>("menu_imdisk").show();
    }

    set_up_models();
    // check_form writes other messages into this label, so the text from the description is kept
    // to be shown again when the card's layout is what is wrong.
    card_layout_text_ = component_.widget<Gtk::Label>("sd_card_error_label").get_text();

    // A mirror kept from an earlier session: before anything reads the
    // content list.
    if (const std::string mirror = saved_content_mirror(); !mirror.empty()) {
        apply_content_mirror(mirror);
    }

    zim_list_store_ = Gtk::ListStore::create(zim_columns());
    zim_list_store_->set_sort_column(zim_columns().name, Gtk::SORT_ASCENDING);
    component_.set_object("zim_list_store", zim_list_store_);

    append_content_sizes();

    // Without a card query (no system bus, no UDisks2) images can still be
    // made: the list stays empty and says why on standard error.
    try {
        refresh_sd_card_list();
    } catch (const std::exception& e) {
        sd_card_list_store_->clear();
        std::cerr << e.what() << std::endl;
    }
    // Has to follow the card refresh: the reset looks at whether the card list is empty to decide
    // which output page to show.
    reset_config();
    decide_mount_way();
    show_content_source();
    window().show();

    // One window per turn of the main loop, so that none of them holds up
    // a frame for long.
    secondary_idle_ = Glib::signal_idle().connect([this] {
        // A first lookup may have loaded everything between two turns. Returning false removes the
        // idle handler, true asks for another turn.
        if (secondary_loaded_) {
            return false;
        }
        // With six windows, the turns load indexes 0 to 5. After the last one the counter is 6, so
        // load_secondary_windows finds nothing left to load and just connects the windows'
        // signals.
        component_.load({secondary_windows().at(next_secondary_++)});
        if (next_secondary_ == secondary_windows().size()) {
            load_secondary_windows();
            return false;
        }
        return true;
    });

    if (options_.fetch_catalogs) {
        show_catalog_state(CatalogState::downloading);
        // Connected before the thread starts, so that the end of a quick download cannot be
        // announced before there is a handler for it. The thread itself touches no widget: it
        // downloads and emits, and the handler updates the button.
        catalog_fetched_.connect([this] {
            wait_for_catalog_fetch();  // it has ended: its result can be read
            show_catalog_state(catalogs_present() ? CatalogState::present : CatalogState::missing);
        });
        catalog_thread_ = std::thread([this] {
            download_catalogs();
            catalog_fetched_.emit();
        });
    }
}

void Application::show_catalog_state(CatalogState state) {
    // The chooser button says whether the catalogs it needs are there yet;
    // it still works meanwhile (it waits for them, or fetches them again).
    auto& button = component_.widget<Gtk::Button>("zim_choose_content_button");
    // Stored before show_chooser_label runs at the end, which builds its suffix from this state.
    catalog_state_ = state;
    switch (state) {
        case CatalogState::downloading:
            button.set_tooltip_text("The content catalogs are being downloaded.");
            break;
        case CatalogState::missing:
            button.set_tooltip_text(
                "The content catalogs could not be downloaded: check the Internet connection "
                "and the proxy settings (File menu), then press this button to try again.");
            break;
        case CatalogState::present:
            button.set_has_tooltip(false);
            break;
    }
    show_chooser_label();
}

// Builds the label anew from the saved plain text each time, so that suffixes replace one another
// instead of piling up. With three packages chosen during the download, the plain label is
// followed by " (3 chosen) (downloading)"; with none chosen and the catalogs present it is the
// plain label again.
void Application::show_chooser_label() {
    auto& button = component_.widget<Gtk::Button>("zim_choose_content_button");
    // The first call has to come before anything else changes the button's label, since what it
    // finds there becomes the base of every later one.
    if (catalog_button_label_.empty()) {
        catalog_button_label_ = button.get_label();
    }
    std::string label = catalog_button_label_;
    if (chosen_package_count_ > 0) {
        label += fmt::format(" ({} chosen)", chosen_package_count_);
    }
    if (catalog_state_ == CatalogState::downloading) {
        label += " (downloading)";
    } else if (catalog_state_ == CatalogState::missing) {
        label += " (not downloaded)";
    }
    // update_free_space comes through here at each change of the form, so an unchanged label is
    // left alone to spare the button a new layout.
    if (button.get_label() != label) {
        button.set_label(label);
    }
}

// Finishes the loading wherever the idle handler has got to, then connects what needs those
// windows. It does its work once; later calls return at the flag.
void Application::load_secondary_windows() {
    if (secondary_loaded_) {
        return;
    }
    // The flag is set and the miss hook removed before the loading starts, so that a lookup
    // missing during the steps below cannot enter this method again.
    secondary_loaded_ = true;
    component_.on_first_miss(nullptr);
    const auto& windows = secondary_windows();
    // If the idle handler has loaded two of the six windows, this loads the remaining four in one
    // call. Loading one a second time would make a second copy of its objects.
    if (next_secondary_ < windows.size()) {
        component_.load(
            {windows.begin() + static_cast<std::ptrdiff_t>(next_secondary_), windows.end()});
        next_secondary_ = windows.size();
    }
    auto& c = component_;
    for (const char* id : {"proxies_dialog", "done_window", "space_error_window"}) {
        connect_hide_on_delete(c.widget<Gtk::Window>(id));
    }
    connect_run_signals();
    c.widget<Gtk::Button>("space_error_window_ok_button").signal_clicked().connect([this] {
        component_.widget<Gtk::Window>("space_error_window").hide();
    });
    auto& about = component_.widget<Gtk::AboutDialog>("about_dialog");
    try {
        // The logo is scaled to a width of 200 pixels; the height of -1 leaves it to follow from
        // the proportions. A logo that cannot be read is reported and the dialog goes without it.
        about.set_logo(
            Gdk::Pixbuf::create_from_file(settings().hotspot_logo.string(), 200, -1, true));
    } catch (const Glib::Error& e) {
        std::cerr << "Cannot load the logo: " << e.what() << std::endl;
    }
    about.set_version(get_version_str());
}

// Whatever could still call into this object is ended before the members go: the idle handler, the
// build and then the catalog thread. A std::thread destroyed while still joinable would terminate
// the program.
Application::~Application() {
    secondary_idle_.disconnect();
    stop_build();
    wait_for_catalog_fetch();
    set_main_window(nullptr);
}

void Application::connect_signals() {
    auto& c = component_;
    c.widget<Gtk::Window>("window").signal_delete_event().connect([](GdkEventAny*) {
        // Returning true keeps GTK from destroying the window on close. The loop ends instead, and
        // the window is still there while window_main finishes; the Quit menu item takes the same
        // path through close().
        quit_main_loop();
        return true;
    });
    c.widget<Gtk::MenuItem>("menu_quit").signal_activate().connect([this] { window().close(); });
    c.widget<Gtk::MenuItem>("menu_load_config").signal_activate().connect([this] {
        activate_menu_config(false);
    });
    c.widget<Gtk::MenuItem>("menu_save_config").signal_activate().connect([this] {
        activate_menu_config(true);
    });
    connect_tool_signals();

    // This switch works the other way round from the EduPi one below: the password field is
    // revealed while the switch is off. The captured reference names the widget itself, not a
    // local, so it holds after this method returns.
    auto& wifi_switch = c.widget<Gtk::Switch>("wifi_password_switch");
    wifi_switch.property_active().signal_changed().connect([this, &wifi_switch] {
        component_.widget<Gtk::Revealer>("wifi_password_revealer")
            .set_reveal_child(!wifi_switch.get_active());
    });
    auto& edupi_switch = c.widget<Gtk::Switch>("edupi_switch");
    edupi_switch.property_active().signal_changed().connect([this, &edupi_switch] {
        component_.widget<Gtk::Revealer>("edupi_resources_revealer")
            .set_reveal_child(edupi_switch.get_active());
        update_free_space();
    });
    c.widget<Gtk::FileChooserButton>("build_path_chooser").signal_file_set().connect([this] {
        changed_build_path();
    });
    auto& sd_card_combobox = c.widget<Gtk::ComboBox>("sd_card_combobox");
    sd_card_combobox.signal_changed().connect([this] {
        update_free_space();
        on_sdcard_selection_change();
    });
    c.widget<Gtk::Button>("sd_card_refresh_button").signal_clicked().connect([this] {
        sd_card_refresh_button_clicked();
    });
    // get_output_size and get_sd_card read whichever page is visible, so turning the page changes
    // the target even when neither list's choice has changed.
    c.widget<Gtk::Stack>("output_stack").property_visible_child().signal_changed().connect([this] {
        update_free_space();
    });
    c.widget<Gtk::ComboBox>("size_combobox").signal_changed().connect([this] {
        update_free_space();
    });
    c.widget<Gtk::ComboBox>("timezone_combobox").signal_changed().connect([this] {
        show_time_zone_country();
    });
    for (const char* id :
         {"kalite_fr_check_button", "kalite_en_check_button", "kalite_es_check_button",
          "wikifundi_fr_check_button", "wikifundi_en_check_button", "wikifundi_es_check_button"}) {
        c.widget<Gtk::CheckButton>(id).signal_toggled().connect([this] { update_free_space(); });
    }
    for (const char* id :
         {"aflatoun_switch", "nomad_switch", "mathews_switch", "africatik_switch"}) {
        c.widget<Gtk::Switch>(id).property_active().signal_changed().connect(
            [this] { update_free_space(); });
    }
    c.widget<Gtk::Entry>("edupi_resources_url_entry").signal_changed().connect([this] {
        update_free_space();
    });
    c.widget<Gtk::FileChooserButton>("edupi_resources_chooser").signal_file_set().connect([this] {
        // A file picked by the user replaces one set by code. The entry has to go before the
        // update, because chosen_file looks in chosen_files_ first and would otherwise measure the
        // earlier file.
        chosen_files_.erase("edupi_resources_chooser");
        update_free_space();
    });
    for (const char* id : {"logo_chooser", "favicon_chooser", "css_chooser"}) {
        c.widget<Gtk::FileChooserButton>(id).signal_file_set().connect(
            [this, key = std::string(id)] { chosen_files_.erase(key); });
    }
    connect_mark_clearing();
    c.widget<Gtk::Button>("run_installation_button").signal_clicked().connect([this] {
        run_installation_button_clicked();
    });
    c.widget<Gtk::Button>("zim_choose_content_button").signal_clicked().connect([this] {
        zim_choose_content_button_clicked();
    });
}

void Application::set_up_models() {
    const auto& text2 = two_text_columns();
    auto languages = component_.object<Gtk::ListStore>("language_tree_store");
    for (const auto& [code, name] : settings().hotspot_languages) {
        auto row = *languages->append();
        row[text2.first] = code;
        row[text2.second] = name;
    }
    // Column 1 is the name shown to the user; column 0 keeps the code that reset_config searches
    // for. The time zone list below has its name in column 0.
    show_text_column(component_.widget<Gtk::ComboBox>("language_combobox"), 1);

    auto sizes = component_.object<Gtk::ListStore>("sizes_tree_store");
    for (const int size : settings().sdcard_sizes) {
        auto row = *sizes->append();
        // The first column is the bare number, which get_output_size and smallest_fitting_size_row
        // parse back; the second is the text to show, with a no-break space before the unit.
        row[text2.first] = std::to_string(size);
        row[text2.second] = std::to_string(size) + "\u00A0GB";
    }
    show_text_column(component_.widget<Gtk::ComboBox>("size_combobox"), 1);
    show_text_column(component_.widget<Gtk::ComboBox>("timezone_combobox"), 0);

    sd_card_list_store_ = Gtk::ListStore::create(sd_card_columns());
    component_.set_object("sd_card_list_store", sd_card_list_store_);
    auto& cards = component_.widget<Gtk::ComboBox>("sd_card_combobox");
    cards.set_model(sd_card_list_store_);
    // A card's model name can be very long: the cells are cut to a fixed
    // width, so that choosing a card never widens the window; the whole
    // line is the list's tooltip.
    for (int column = 0; column < sd_card_info::visible_informations; ++column) {
        auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
        cell->property_ellipsize() = Pango::ELLIPSIZE_END;
        cell->property_width_chars() = kCardCellChars.at(static_cast<std::size_t>(column));
        cards.pack_start(*cell, true);
        cards.add_attribute(*cell, "text", column);
    }
}

// Adds a size to the text each widget has at that moment, so it must run once per window: a second
// run would append a second size. Each size is that of a choice holding just that one item, so the
// figures do not depend on what is ticked in the form.
void Application::append_content_sizes() {
    const auto append = [](Gtk::Widget& widget, double size) {
        const std::string suffix = " (" + human_readable_size(size) + ")";
        // A check button is a Gtk::Button, so the second branch serves the language boxes while
        // the first serves the captions beside the switches. Another kind of widget is left
        // unchanged.
        if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label != nullptr) {
            label->set_text(label->get_text() + suffix);
        } else if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button != nullptr) {
            button->set_label(button->get_label() + suffix);
        }
    };
    const auto size_of = [this](const ContentChoice& choice) {
        return get_expanded_size(get_collection(choice), logger_.get(), false);
    };
    for (const auto& [code, button] : iter_kalite_check_button()) {
        ContentChoice choice;
        choice.kalite_languages = {code};
        append(*button, size_of(choice));
    }
    for (const auto& [code, button] : iter_wikifundi_check_button()) {
        ContentChoice choice;
        choice.wikifundi_languages = {code};
        append(*button, size_of(choice));
    }
    ContentChoice aflatoun;
    aflatoun.aflatoun_languages = aflatoun_languages(true);
    append(component_.widget<Gtk::Label>("aflatoun_label"), size_of(aflatoun));
    // EduPi's figure is a fixed 10 MiB rather than the size of a collection; a resources file
    // chosen by the user is not part of it.
    append(component_.widget<Gtk::Label>("edupi_label"), 10.0 * static_cast<double>(ONE_MiB));
    ContentChoice nomad;
    nomad.nomad = true;
    append(component_.widget<Gtk::Label>("nomad_label"), size_of(nomad));
    ContentChoice mathews;
    mathews.mathews = true;
    append(component_.widget<Gtk::Label>("mathews_label"), size_of(mathews));
    ContentChoice africatik;
    africatik.africatik = true;
    append(component_.widget<Gtk::Label>("africatik_label"), size_of(africatik));
}

// Pairs each language code with its box, so that the callers can loop over them. The code is what
// goes into ContentChoice::kalite_languages.
std::array<std::pair<std::string, Gtk::CheckButton*>, 3> Application::iter_kalite_check_button() {
    return {{{"fr", &component_.widget<Gtk::CheckButton>("kalite_fr_check_button")},
             {"en", &component_.widget<Gtk::CheckButton>("kalite_en_check_button")},
             {"es", &component_.widget<Gtk::CheckButton>("kalite_es_check_button")}}};
}

std::array<std::pair<std::string, Gtk::CheckButton*>, 3>
Application::iter_wikifundi_check_button() {
    return {{{"fr", &component_.widget<Gtk::CheckButton>("wikifundi_fr_check_button")},
             {"en", &component_.widget<Gtk::CheckButton>("wikifundi_en_check_button")},
             {"es", &component_.widget<Gtk::CheckButton>("wikifundi_es_check_button")}}};
}

// ---- the form reset

void Application::reset_config() {
    // The handlers are already connected, so the setters below can run update_free_space while the
    // form is half reset. The stores must therefore exist before this is called, and the update at
    // the end is the one that settles the labels.
    auto& c = component_;
    c.widget<Gtk::Entry>("project_name_entry").set_text("Quarn");

    auto& language = c.widget<Gtk::ComboBox>("language_combobox");
    for (const auto& row : c.object<Gtk::ListStore>("language_tree_store")->children()) {
        if (row[two_text_columns().first] == "en") {
            language.set_active(row);
        }
    }

    auto timezones = c.object<Gtk::TreeStore>("timezone_tree_store");
    // The list is filled again from scratch at each reset; without this, a second reset would show
    // every zone twice.
    timezones->clear();
    const std::string host_zone = local_timezone();
    Gtk::TreeModel::iterator host_row;
    Gtk::TreeModel::iterator utc_row;
    for (const auto& name : common_timezones()) {
        auto row = timezones->append();
        (*row)[one_text_column().text] = name;
        // Iterators of a tree store stay valid while rows are added, so the rows found here can be
        // used after the loop. A host zone that is not among the common ones leaves host_row
        // empty, and the UTC row is chosen instead.
        if (name == host_zone) {
            host_row = row;
        }
        if (name == "UTC") {
            utc_row = row;
        }
    }
    c.widget<Gtk::ComboBox>("timezone_combobox").set_active(host_row ? host_row : utc_row);
    c.widget<Gtk::Entry>("wifi_country_entry").set_text("");

    c.widget<Gtk::Switch>("wifi_password_switch").set_active(true);
    c.widget<Gtk::Entry>("wifi_password_entry").set_text(settings().default_wifi_password);
    c.widget<Gtk::Entry>("admin_account_login_entry").set_text("admin");
    c.widget<Gtk::Entry>("admin_account_pwd_entry").set_text(settings().default_admin_password);
    for (const char* id : {"logo_chooser", "favicon_chooser", "css_chooser", "build_path_chooser",
                           "edupi_resources_chooser"}) {
        c.widget<Gtk::FileChooserButton>(id).unselect_all();
    }
    // Emptying the buttons is not enough: chosen_file prefers these entries and would still return
    // the files of the earlier configuration.
    chosen_files_.clear();
    for (const auto& [code, button] : iter_kalite_check_button()) {
        button->set_active(false);
    }
    for (const auto& [code, button] : iter_wikifundi_check_button()) {
        button->set_active(false);
    }
    for (const char* id : {"edupi_switch", "aflatoun_switch", "nomad_switch", "mathews_switch",
                           "africatik_switch"}) {
        c.widget<Gtk::Switch>(id).set_active(false);
    }
    c.widget<Gtk::Entry>("edupi_resources_url_entry").set_text("");

    for (const auto& row : zim_list_store_->children()) {
        // Writing a cell makes the store announce a changed row, even for an equal value, so rows
        // that were not chosen are skipped.
        if (row[zim_columns().chosen]) {
            row[zim_columns().chosen] = false;
        }
    }
    if (zim_store_built_) {
        choosen_zim_filter_ = Gtk::TreeModelFilter::create(zim_list_store_);
        choosen_zim_filter_->set_visible_func([this](const Gtk::TreeModel::const_iterator& row) {
            return choosen_zim_filter_func(row);
        });
        c.widget<Gtk::TreeView>("choosen_zim_tree_view").set_model(choosen_zim_filter_);
    }
    // A form that opens on an empty card list would start in error: with no
    // card to write to, it makes an image file of a size that takes the
    // content.
    if (sd_card_list_store_->children().empty()) {
        c.widget<Gtk::Stack>("output_stack").set_visible_child("size");
    }
    // Comes after the content has been cleared, because the search measures the content of the
    // form as it stands at this point.
    c.widget<Gtk::ComboBox>("size_combobox").set_active(smallest_fitting_size_row());
    update_free_space();
}

// Returns the index of the first row whose adjusted size takes both the master image and the
// form's content. It is the smallest such size as long as the store lists the sizes in ascending
// order. If rows of 8, 16 and 32 are tried against content that fits in the second but not the
// first, the answer is 1.
int Application::smallest_fitting_size_row() {
    double required = get_content("hotspot_master_image").expanded_size;
    try {
        required = std::max(required, get_required_image_size(get_collection(form_content_choice()),
                                                              logger_.get()));
    } catch (const std::exception&) {
        // The update that follows says what is wrong; the master decides.
    }
    const auto rows = component_.object<Gtk::ListStore>("sizes_tree_store")->children();
    int index = 0;
    for (const auto& row : rows) {
        const std::uint64_t size = std::stoull(text_of(row[two_text_columns().first])) * ONE_GB;
        // Compares the adjusted size, as get_output_size returns it, so that the row picked here
        // also shows free space of zero or more in update_free_space.
        if (static_cast<double>(get_qemu_adjusted_image_size(size)) >= required) {
            return index;
        }
        ++index;
    }
    // After three rows that are all too small, index is 3 and the result is 2, the last row. An
    // empty store gives 0 rather than -1.
    return std::max(0, index - 1);  // nothing takes it: the largest, and the space says so
}

// ---- the SD cards

void Application::refresh_sd_card_list() {
    // Refills the list and selects the earlier card again if its device is still there. The query
    // may throw, which leaves the list empty; the callers catch that.
    auto& combo = component_.widget<Gtk::ComboBox>("sd_card_combobox");
    const auto device_column = sd_card_columns().columns.at(sd_card_info::get_device_index());
    // The device's text is copied out before the store is cleared, since the row it comes from
    // does not survive that.
    std::optional<std::string> chosen;
    if (auto active = combo.get_active()) {
        chosen = text_of((*active)[device_column]);
    }
    sd_card_list_store_->clear();
    // A query given in the options takes the place of the system's own.
    const auto records =
        options_.sd_card_query ? options_.sd_card_query() : sd_card_info::get_iterator();
    const auto& informations = sd_card_info::informations();
    for (const auto& record : records) {
        auto row = sd_card_list_store_->append();
        // A record may lack some of the fields: those cells become empty text, and an empty size
        // later makes get_output_size report no usable output.
        for (std::size_t column = 0; column < informations.size(); ++column) {
            const auto field = record.find(informations[column].name);
            (*row)[sd_card_columns().columns[column]] =
                field == record.end() ? std::string() : sd_card_info::field_text(field->second);
        }
        if (chosen) {
            std::string device = text_of((*row)[device_column]);
            // Cuts NUL bytes from the end of the device name before comparing. In "/dev/sdb"
            // followed by one NUL, the last other character is at 7, so erasing starts at 8. If
            // there is no other character, npos + 1 wraps to 0 and the text becomes empty.
            device.erase(device.find_last_not_of('\0') + 1);
            if (device == *chosen) {
                combo.set_active(row);
            }
        }
    }
}

void Application::sd_card_refresh_button_clicked() {
    try {
        refresh_sd_card_list();
    } catch (const std::exception& e) {
        // The window stays usable: the list is just empty.
        sd_card_list_store_->clear();
        std::cerr << e.what() << std::endl;
    }
    // Needed after success and failure alike: the earlier card may be gone, and the labels have to
    // follow the present choice.
    update_free_space();
}

void Application::on_sdcard_selection_change() {
    auto& c = component_;
    auto& cards = c.widget<Gtk::ComboBox>("sd_card_combobox");
    const auto active = cards.get_active();
    const bool chosen = static_cast<bool>(active);
    std::string whole;
    // `chosen` is part of the loop's condition because there is no row to read without a
    // selection; the tooltip is then set to empty text. The parts are joined by two spaces.
    for (int column = 0; chosen && column < sd_card_info::visible_informations; ++column) {
        whole += (column == 0 ? "" : "  ") +
                 text_of((*active)[sd_card_columns().columns.at(static_cast<std::size_t>(column))]);
    }
    cards.set_tooltip_text(whole);
    c.widget<Gtk::Button>("clean_sd_button").set_visible(chosen);
    // Another choice makes the last check's verdict on the card out of date, so its marks and
    // message are taken away until check_form judges the new one.
    validate_label(c.widget<Gtk::Label>("sd_card_label"), true);
    auto& error_label = c.widget<Gtk::Label>("sd_card_error_label");
    validate_label(error_label, true);
    error_label.hide();
}

// Empty both when the image page is shown and when no card is chosen. A caller that has to tell
// these apart looks at the stack's visible page, as check_form does.
std::optional<std::string> Application::get_sd_card() {
    if (component_.widget<Gtk::Stack>("output_stack").get_visible_child_name() != "sd_card") {
        return std::nullopt;
    }
    auto active = component_.widget<Gtk::ComboBox>("sd_card_combobox").get_active();
    if (!active) {
        return std::nullopt;
    }
    return text_of((*active)[sd_card_columns().columns.at(sd_card_info::get_device_index())]);
}

// The adjusted size of the chosen target in bytes, or -1 when there is none: nothing selected, a
// size of zero, or text that is not a number. Callers test for a value above zero before
// converting it to an unsigned type.
std::int64_t Application::get_output_size() {
    auto& c = component_;
    std::uint64_t size = 0;
    try {
        if (c.widget<Gtk::Stack>("output_stack").get_visible_child_name() == "sd_card") {
            auto active = c.widget<Gtk::ComboBox>("sd_card_combobox").get_active();
            if (!active) {
                return -1;
            }
            // The card's size is taken as bytes, whereas the image sizes below are in GB and are
            // multiplied. std::stoull reports both malformed and oversized text with exceptions
            // derived from std::logic_error, which the handler below catches.
            size = std::stoull(
                text_of((*active)[sd_card_columns().columns.at(sd_card_info::get_size_index())]));
        } else {
            auto active = c.widget<Gtk::ComboBox>("size_combobox").get_active();
            if (!active) {
                return -1;
            }
            size = std::stoull(text_of((*active)[two_text_columns().first])) * ONE_GB;
        }
    } catch (const std::logic_error&) {
        return -1;  // a size column that is not a number: no usable output
    }
    if (size == 0) {
        return -1;
    }
    return static_cast<std::int64_t>(get_qemu_adjusted_image_size(size));
}

// An address typed in the entry wins over a chosen file, which is looked at when the entry is
// empty.
std::optional<std::string> Application::get_edupi_resources() {
    const std::string address =
        component_.widget<Gtk::Entry>("edupi_resources_url_entry").get_text();
    if (!address.empty()) {
        return address;
    }
    return chosen_file("edupi_resources_chooser");
}

std::optional<std::string> Application::chosen_file(const std::string& chooser_id) {
    // What the code set is known at once; the button reports it only later.
    if (auto set = chosen_files_.find(chooser_id); set != chosen_files_.end()) {
        return set->second;
    }
    const std::string file = component_.widget<Gtk::FileChooserButton>(chooser_id).get_filename();
    if (file.empty()) {
        return std::nullopt;
    }
    return file;
}

void Application::set_chosen_file(const std::string& chooser_id, const std::string& file) {
    auto& chooser = component_.widget<Gtk::FileChooserButton>(chooser_id);
    chooser.set_filename(file);
    // Stays in force until the user picks another file with that button or the form is reset.
    chosen_files_[chooser_id] = file;
    clear_mended_marks();  // a build folder set by a configuration mends its field
}

void Application::changed_build_path() {
    // Forgets a folder set by code first, so that chosen_file reads the button the user has just
    // used.
    chosen_files_.erase("build_path_chooser");
    const auto folder = chosen_file("build_path_chooser");
    component_.widget<Gtk::Button>("clean_cache_button")
        .set_visible(folder && !trim(*folder).empty());
}

// ---- the free space

ContentChoice Application::form_content_choice() {
    auto& c = component_;
    ContentChoice choice;
    choice.edupi = c.widget<Gtk::Switch>("edupi_switch").get_active();
    choice.edupi_resources = get_edupi_resources();
    choice.nomad = c.widget<Gtk::Switch>("nomad_switch").get_active();
    choice.mathews = c.widget<Gtk::Switch>("mathews_switch").get_active();
    choice.africatik = c.widget<Gtk::Switch>("africatik_switch").get_active();
    choice.packages = chosen_zims();
    for (const auto& [code, button] : iter_kalite_check_button()) {
        if (button->get_active()) {
            choice.kalite_languages.push_back(code);
        }
    }
    for (const auto& [code, button] : iter_wikifundi_check_button()) {
        if (button->get_active()) {
            choice.wikifundi_languages.push_back(code);
        }
    }
    choice.aflatoun_languages =
        aflatoun_languages(c.widget<Gtk::Switch>("aflatoun_switch").get_active());
    return choice;
}

// Shows and returns the output size minus what the content needs. An output of 16 GB and a need of
// 10 GB give 6 GB. Without a target the output counts as -1, so the result is negative and
// check_form refuses the form, although the labels show kNoTargetText unmarked.
double Application::update_free_space() {
    auto& c = component_;
    const auto output_size = static_cast<double>(get_output_size());
    // No card chosen yet: there is no space to speak of, and nothing is
    // wrong with the form until the user picks a target.
    const bool target_chosen = output_size > 0;
    double free_space = -1;
    const ContentChoice choice = form_content_choice();
    chosen_package_count_ = choice.packages.size();
    show_chooser_label();
    try {
        const double required = get_required_image_size(get_collection(choice), logger_.get());
        // The filesystem error is caught first because it is also a std::exception. After it the
        // method goes on with -1, so a chosen target is shown as lacking space; any other error
        // returns early and leaves the labels as they were.
        free_space = output_size - required;
    } catch (const fs::filesystem_error&) {
        display_error_message(
            "Free Space Calculation Error",
            "Unable to calculate free space due to a missing file.\nPlease, check if the EduPi "
            "resources file is still there.");
    } catch (const std::exception& e) {
        // An address that does not answer, an empty file: this update ends.
        std::cerr << e.what() << std::endl;
        return free_space;
    }
    const std::string shown =
        target_chosen ? human_readable_size(free_space) : std::string(kNoTargetText);
    for (const char* id : {"free_space_label1", "free_space_label2"}) {
        auto& label = c.widget<Gtk::Label>(id);
        label.set_text(shown);
        validate_label(label, !target_chosen || free_space >= 0);
    }
    // Just clears the mark on the name. Setting it is left to check_form, so that the caption is
    // not marked while the user is still choosing.
    if (target_chosen && free_space >= 0) {
        validate_label(c.widget<Gtk::Label>("free_space_name_label"), true);
    }
    // The content's part of the rule is the free space's: the size's own
    // mark says whether it holds the master image.
    validate_label(c.widget<Gtk::ComboBox>("size_combobox"),
                   !target_chosen || check_image_size(static_cast<std::uint64_t>(output_size),
                                                      static_cast<std::uint64_t>(output_size), 0)
                                             .fault != ImageSizeFault::under_master);

    // Infinity minus any package size is still infinity, so without a target no package is
    // coloured as too large.
    colour_packages(target_chosen ? free_space : std::numeric_limits<double>::infinity());
    return free_space;
}

void Application::colour_packages(double free_space) {
    const auto& columns = zim_columns();
    const auto rows = zim_list_store_->children();
    // The store's rows, their order and sizes never change once it is
    // built: each row's size and colour are read once, so that an update
    // only touches the rows whose colour changes.
    if (package_colours_.size() != rows.size()) {
        package_colours_.clear();
        package_colours_.reserve(rows.size());
        for (const auto& row : rows) {
            const Gdk::RGBA colour = row[columns.colour];
            package_colours_.push_back(
                {std::strtod(Glib::ustring(row[columns.size]).c_str(), nullptr),
                 colour == invalid_rgba()});
        }
    }
    // Moves in step with the rows, which is possible because the block above has made both the
    // same length.
    auto known = package_colours_.begin();
    for (auto row = rows.begin(); row != rows.end(); ++row, ++known) {
        // A package is invalid when it is larger than the space left: with 5 GB free, one of 6 GB
        // gives -1 and is marked, while one of exactly 5 GB gives 0 and is not.
        const bool invalid = free_space - known->size < 0;
        if (invalid != known->invalid) {
            (*row)[columns.colour] = invalid ? invalid_rgba() : valid_rgba();
            known->invalid = invalid;
        }
    }
}

// Changes the hint in the country entry, not its text, so a country typed by the user is kept.
// With no zone selected, the lookup is made with empty text.
void Application::show_time_zone_country() {
    std::string zone;
    if (auto row = component_.widget<Gtk::ComboBox>("timezone_combobox").get_active()) {
        zone = text_of((*row)[one_text_column().text]);
    }
    const std::string country = wifi_country_of_timezone(zone);
    component_.widget<Gtk::Entry>("wifi_country_entry")
        .set_placeholder_text(country.empty() ? "none: world rules (the time zone has no country)"
                                              : country + ", the time zone's country");
}

// ---- the form check

std::optional<BuildParameters> Application::check_form() {
    auto& c = component_;
    BuildParameters p;
    bool passed = true;

    read_user_inputs(p);
    p.zim_install = chosen_zims();
    const auto verdict = check_read_inputs(p);
    passed = verdict.all();
    for (const auto& mark : input_marks(verdict)) {
        validate_label(c.widget<Gtk::Label>(mark.label), mark.valid);
        if (mark.revealer != nullptr) {
            c.widget<Gtk::Revealer>(mark.revealer).set_reveal_child(!mark.valid);
        }
    }

    p.output_size = get_output_size();
    p.sd_card = get_sd_card();
    if (c.widget<Gtk::Stack>("output_stack").get_visible_child_name() == "sd_card") {
        auto& label = c.widget<Gtk::Label>("sd_card_label");
        auto& error_label = c.widget<Gtk::Label>("sd_card_error_label");
        // Say what is really missing: a card in the machine, a choice in the
        // list, or a card laid out as the build expects.
        const bool no_card = sd_card_list_store_->children().empty();
        // The partition test needs a device, so it runs when a card is chosen and is skipped
        // otherwise; a missing card counts as a failure.
        const bool single = p.sd_card && sd_has_single_partition(*p.sd_card, logger_.get());
        // Goes from the most basic lack to the most specific. The text is set even for a good
        // card, but the label is then hidden.
        error_label.set_text(no_card      ? kNoCardFoundText
                             : !p.sd_card ? kNoCardChosenText
                                          : card_layout_text_);
        validate_label(label, single);
        validate_label(error_label, single);
        error_label.set_visible(!single);
        passed = passed && single;
    } else {
        validate_label(c.widget<Gtk::Label>("size_label"), p.output_size > 0);
        passed = passed && p.output_size > 0;
    }

    const double free_space = update_free_space();
    // Without a target the card's own mark says what is missing.
    validate_label(c.widget<Gtk::Label>("free_space_name_label"),
                   p.output_size <= 0 || free_space >= 0);
    // Without a target, or when the content could not be measured, the free space is negative, so
    // the form is refused here even where the caption has no mark.
    passed = passed && free_space >= 0;

    const ContentChoice choice = form_content_choice();
    double required = 0;
    try {
        required = get_required_image_size(get_collection(choice), logger_.get());
    } catch (const fs::filesystem_error&) {
        display_error_message("Disk Space Calculation Error",
                              "Failed to compute requiered disk space.");
        return std::nullopt;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return std::nullopt;
    }
    // The output size is -1 without a target. Testing it first keeps that value from becoming a
    // huge number in the conversion to an unsigned type.
    p.final_size =
        p.output_size > 0
            ? physical_image_size(required, static_cast<std::uint64_t>(p.output_size), true)
            : 0;

    p.logo = chosen_file("logo_chooser");
    p.favicon = chosen_file("favicon_chooser");
    p.css = chosen_file("css_chooser");
    const auto build_dir = chosen_file("build_path_chooser");
    // With an error code, a folder that cannot be examined counts as no folder instead of throwing
    // out of the check.
    std::error_code ec;
    const bool folder_ok = build_dir && fs::is_directory(*build_dir, ec);
    validate_label(c.widget<Gtk::Label>("build_path_chooser_label"), folder_ok);
    passed = passed && folder_ok;
    if (folder_ok) {
        p.build_dir = *build_dir;
        // The build folder needs room for the whole output size, not just for the content. With 16
        // GB needed and 10 GB available, the window reports 6 GB missing; an exact fit passes.
        const auto available = static_cast<double>(get_free_space_in_dir(p.build_dir));
        const auto needed = static_cast<double>(p.output_size);
        if (available < needed) {
            c.widget<Gtk::Label>("space_error_image_location_label").set_text(p.build_dir.string());
            c.widget<Gtk::Label>("space_error_total_space_required_label")
                .set_text(human_readable_size(needed));
            c.widget<Gtk::Label>("space_error_space_available_label")
                .set_text(human_readable_size(available));
            c.widget<Gtk::Label>("space_error_space_missing_label")
                .set_text(human_readable_size(needed - available));
            auto& space_error = c.widget<Gtk::Window>("space_error_window");
            space_error.set_transient_for(window());
            space_error.show();
            passed = false;
        }
    }

    if (!passed) {
        return std::nullopt;
    }
    // The language lists stay unset when no box is ticked, rather than being set to an empty list.
    if (!choice.kalite_languages.empty()) {
        p.kalite = choice.kalite_languages;
    }
    if (!choice.wikifundi_languages.empty()) {
        p.wikifundi = choice.wikifundi_languages;
    }
    p.aflatoun = c.widget<Gtk::Switch>("aflatoun_switch").get_active();
    p.edupi = choice.edupi;
    p.edupi_resources = choice.edupi_resources;
    p.nomad = choice.nomad;
    p.mathews = choice.mathews;
    p.africatik = choice.africatik;
    return p;
}

// Checks the form first, then what the build needs, and starts the build last. A handler in
// on_build_requested receives the checked parameters in place of all the later steps. The catalogs
// are not asked for when the connection check fails, because the condition stops at the first
// failure.
void Application::run_installation_button_clicked() {
    const auto parameters = check_form();
    if (!parameters) {
        return;
    }
    if (on_build_requested) {
        on_build_requested(*parameters);
        return;
    }
    if (!ensure_build_needs(*parameters)) {
        return;  // the user stays in the form
    }
    if (!ensure_connection() || !ensure_catalogs()) {
        return;  // each said why; the user stays in the form
    }
    start_build(*parameters);
}

// ---- start-up

namespace {

// For the start-up benchmark: the monotonic clock, in nanoseconds, once the
// main window's first frame is drawn.
void report_first_frame(Gtk::Window& window) {
    // The handler has to disconnect itself, but its connection is known only once connect() has
    // returned. The shared holder is captured empty and filled by the assignment, before the main
    // loop can draw a frame.
    auto connection = std::make_shared<sigc::connection>();
    *connection = window.signal_draw().connect(
        [connection](const Cairo::RefPtr<Cairo::Context>&) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The LL constant makes the product 64 bits wide: 12 seconds and 5 nanoseconds print
            // as 12000000005.
            std::cerr << "first frame at " << now.tv_sec * 1000000000LL + now.tv_nsec << std::endl;
            connection->disconnect();
            // Lets the drawing go on to any other handlers.
            return false;
        },
        true);  // after the window's own drawing
}

}  // namespace

// Returns the process's exit status: 1 when there is no display or an exception ends the window, 0
// otherwise.
int window_main(const std::string& program) {
    int argc = 1;
    std::string name = program;
    // GTK expects a changeable argument list closed by a null pointer. It gets just the program's
    // name, so no command line option reaches it from here.
    char* argv_storage[] = {name.data(), nullptr};
    char** argv = argv_storage;
    // Unlike gtk_init, this returns false when the display cannot be opened instead of ending the
    // program, which leaves room for the message.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "Cannot open the display: the window needs a graphical session. The console "
                     "tools work without one (see "
                  << program << " --help)." << std::endl;
        return 1;
    }
    // The C call above knows nothing of the C++ wrappers. They have to be registered before
    // Application makes its first widget.
    Gtk::Main::init_gtkmm_internals();
    try {
        ApplicationOptions options;
        options.ui_file = settings().ui_glade;
        Application application(std::move(options));
        // It is enough that the variable exists; its value is not looked at. This has to come
        // before the loop runs, or the first frame would already be drawn.
        if (std::getenv("QUARN_HOTSPOT_FIRST_FRAME") != nullptr) {
            report_first_frame(application.window());
        }
        run_main_loop();
        if (application.build_running()) {
            // Quit during a build: the build was cancelled; put the host back
            // as the console does after an interrupt, without waiting for the
            // build's thread to notice.
            restorations::run_pending();
            remove_live_temp_files();
            std::cout.flush();
            // _Exit runs no destructors or exit handlers and flushes nothing, so both the C++ and
            // the C output are written out by hand first. It also skips ~Application, which would
            // wait for threads.
            std::fflush(nullptr);
            std::_Exit(0);
        }
    } catch (const Glib::Error& e) {
        // In gtkmm 3 a Glib::Error is not a std::exception, so the handler below would not catch
        // it.
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace hotspot::gui
