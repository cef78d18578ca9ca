// The catalogs and the content chooser: the start-up fetch, the connection
// and catalog checks, the package store and the chooser window's lists.
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/catalog.hpp"
#include "gui/application.hpp"
#include "gui/columns.hpp"
#include "gui/window_helpers.hpp"
#include "transfer/download.hpp"
#include "util/cli_logger.hpp"
#include "util/humanize.hpp"

namespace hotspot::gui {

namespace {

using LanguageSet = std::shared_ptr<const std::set<std::string>>;

// The fields of a package record the store shows. Views into the catalog's
// own strings: the documents outlive the row insertion that copies them.
struct PackageFields {
    const std::string* name = nullptr;
    const std::string* url = nullptr;
    const std::string* description = nullptr;
    const std::string* type = nullptr;
    const std::string* version = nullptr;
    const std::string* language = nullptr;
    std::int64_t size = 0;
};

// One pass over the record's keys: a const-node lookup per field would scan
// the mapping once for each.
PackageFields read_package(const YAML::Node& package) {
    PackageFields fields;
    if (!package.IsMap()) {
        return fields;
    }
    for (const auto& entry : package) {
        if (!entry.first.IsScalar() || !entry.second.IsScalar()) {
            continue;
        }
        const std::string& key = entry.first.Scalar();
        const std::string& value = entry.second.Scalar();
        if (key == "name") {
            fields.name = &value;
        } else if (key == "url") {
            fields.url = &value;
        } else if (key == "description") {
            fields.description = &value;
        } else if (key == "type") {
            fields.type = &value;
        } else if (key == "version") {
            fields.version = &value;
        } else if (key == "language") {
            fields.language = &value;
        } else if (key == "size") {
            // The catalog check does not require a size: an unreadable one
            // counts as nothing rather than hiding the package.
            const char* end = value.data() + value.size();
            if (std::from_chars(value.data(), end, fields.size).ptr != end &&
                !YAML::convert<std::int64_t>::decode(entry.second, fields.size)) {
                fields.size = 0;
            }
        }
    }
    return fields;
}

// The twelve values of a store row, inserted in one call: appending and then
// setting column by column emits a signal per column and, with the store
// sorted, moves the row at each step.
class RowValues {
  public:
    RowValues() {
        const auto& columns = zim_columns();
        for (int i = 0; i < kColumns; ++i) {
            indices_[i] = i;
        }
        for (int i : {0, 1, 2, 3, 4, 6, 7, 9}) {
            g_value_init(&values_[i], G_TYPE_STRING);
        }
        g_value_init(&values_[5], columns.languages.type());
        g_value_init(&values_[8], G_TYPE_BOOLEAN);
        g_value_init(&values_[10], G_TYPE_BOOLEAN);
        g_value_init(&values_[11], columns.colour.type());
        g_value_set_boolean(&values_[8], FALSE);
        g_value_set_boolean(&values_[10], TRUE);
        const Gdk::RGBA valid = valid_rgba();
        g_value_set_boxed(&values_[11], valid.gobj());
    }
    ~RowValues() {
        for (auto& value : values_) {
            g_value_unset(&value);
        }
    }
    RowValues(const RowValues&) = delete;
    RowValues& operator=(const RowValues&) = delete;

    // The text must live until insert() returns; the store copies it.
    void text(int column, const std::string& value) {
        g_value_set_static_string(&values_[column], value.c_str());
    }
    // The column's boxed type copies the shared pointer, not the set.
    void languages(const LanguageSet& names) { g_value_set_boxed(&values_[5], &names); }
    void colour(const Gdk::RGBA& colour) { g_value_set_boxed(&values_[11], colour.gobj()); }
    GtkTreeIter insert(const Glib::RefPtr<Gtk::ListStore>& store) {
        GtkTreeIter iter;
        gtk_list_store_insert_with_valuesv(store->gobj(), &iter, -1, indices_.data(),
                                           values_.data(), kColumns);
        return iter;
    }

  private:
    static constexpr int kColumns = 12;
    std::array<int, kColumns> indices_{};
    std::array<GValue, kColumns> values_{};
};

bool share_a_name(const std::set<std::string>& a, const std::set<std::string>& b) {
    auto first = a.begin();
    auto second = b.begin();
    while (first != a.end() && second != b.end()) {
        if (*first < *second) {
            ++first;
        } else if (*second < *first) {
            ++second;
        } else {
            return true;
        }
    }
    return false;
}

// The store's row under a path of the view's filtered model.
Gtk::TreeModel::iterator store_row(Gtk::TreeView& view, const Gtk::TreeModel::Path& path) {
    auto filter = Glib::RefPtr<Gtk::TreeModelFilter>::cast_dynamic(view.get_model());
    if (!filter) {
        return {};
    }
    const auto row = filter->get_iter(path);
    if (!row) {
        return {};
    }
    return filter->convert_iter_to_child_iter(row);
}

// The store's order by name, from each row's collation key computed once:
// the toolkit's own comparison copies and collates both names at each of the
// sort's n log n steps. Rows are keyed by their place in the store's
// sequence, which stays theirs as long as they live: the store never loses
// a row, so no place is reused by another.
class NameOrder {
  public:
    void add(const GtkTreeIter& row, const std::string& name) {
        keys_.insert_or_assign(row.user_data, collate_key(name.c_str()));
    }
    static int compare(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, gpointer self) {
        auto* order = static_cast<NameOrder*>(self);
        return order->key(model, a).compare(order->key(model, b));
    }
    static void destroy(gpointer self) { delete static_cast<NameOrder*>(self); }

  private:
    static std::string collate_key(const char* name) {
        gchar* key = g_utf8_collate_key(name, -1);
        std::string text(key);
        g_free(key);
        return text;
    }
    // A row added by other means gets its key on first use.
    const std::string& key(GtkTreeModel* model, GtkTreeIter* row) {
        auto found = keys_.find(row->user_data);
        if (found == keys_.end()) {
            gchar* name = nullptr;
            gtk_tree_model_get(model, row, zim_columns().name.index(), &name, -1);
            found = keys_.emplace(row->user_data, collate_key(name != nullptr ? name : "")).first;
            g_free(name);
        }
        return found->second;
    }

    std::unordered_map<gpointer, std::string> keys_;
};

// Appends one row per package of every catalog, in order; gives the union
// of the rows' language names.
std::set<std::string> append_package_rows(const Glib::RefPtr<Gtk::ListStore>& store,
                                          const Catalogs& catalogs, const LanguageNames& table,
                                          double free_space) {
    // Filled unsorted and sorted once: a sorted store places every inserted
    // row by collating its name, and no view watches the store yet.
    int sort_column = GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID;
    Gtk::SortType sort_order = Gtk::SORT_ASCENDING;
    const bool sorted = store->get_sort_column_id(sort_column, sort_order);
    store->set_sort_column(GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID, Gtk::SORT_ASCENDING);
    NameOrder* name_order = nullptr;
    if (const int name_column = zim_columns().name.index(); sorted && sort_column == name_column) {
        // Owned by the store from here on.
        name_order = new NameOrder;
        gtk_tree_sortable_set_sort_func(GTK_TREE_SORTABLE(store->gobj()), name_column,
                                        &NameOrder::compare, name_order, &NameOrder::destroy);
    }

    const std::string none = "none";
    const std::string empty;
    const auto text_or = [](const std::string* value,
                            const std::string& fallback) -> const std::string& {
        return value != nullptr ? *value : fallback;
    };
    std::set<std::string> all_names;
    const Gdk::RGBA valid = valid_rgba();
    const Gdk::RGBA invalid = invalid_rgba();
    RowValues row;
    for (const CatalogDocument& catalog : catalogs) {
        const YAML::Node& document = catalog;
        if (!document.IsMap()) {
            continue;
        }
        const YAML::Node packages = document["all"];
        if (!packages.IsDefined() || !packages.IsMap()) {
            continue;
        }
        for (const auto& entry : packages) {
            const PackageFields fields = read_package(entry.second);
            const auto names = std::make_shared<const std::set<std::string>>(
                language_names_of(text_or(fields.language, empty), table));
            all_names.insert(names->begin(), names->end());
            const std::string human_size = human_readable_size(static_cast<double>(fields.size));
            const std::string size = std::to_string(fields.size);
            row.text(0, entry.first.Scalar());
            row.text(1, text_or(fields.name, empty));
            row.text(2, text_or(fields.url, empty));
            row.text(3, fields.description != nullptr && !fields.description->empty()
                            ? *fields.description
                            : none);
            row.text(4, human_size);
            row.languages(names);
            row.text(6, text_or(fields.type, empty));
            row.text(7, text_or(fields.version, empty));
            row.text(9, size);
            // Coloured as the free-space update would: setting it there
            // afterwards would change every row a second time.
            row.colour(free_space - static_cast<double>(fields.size) >= 0 ? valid : invalid);
            const GtkTreeIter inserted = row.insert(store);
            if (name_order != nullptr) {
                name_order->add(inserted, text_or(fields.name, empty));
            }
        }
    }
    if (sorted) {
        store->set_sort_column(sort_column, sort_order);
    }
    return all_names;
}

// A table that cannot be read leaves the packages without languages.
void load_language_table(LanguageNames& names, const std::filesystem::path& table) {
    if (!names.empty()) {
        return;
    }
    try {
        names = load_language_names(table);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    }
}

}  // namespace

bool Application::download_catalogs() {
    {
        CLILogger logger(std::cout);
        if (auto fetched = get_catalogs(&logger)) {
            catalogs_ = std::move(fetched);
        }
    }
    // Read here, off the interface thread, so that the store's build stays
    // quick.
    load_language_table(language_names_, options_.language_table);
    return catalogs_.has_value();
}

void Application::wait_for_catalog_fetch() {
    if (catalog_thread_.joinable()) {
        catalog_thread_.join();
    }
}

bool Application::ensure_catalogs() {
    wait_for_catalog_fetch();
    if (!catalogs_ && !download_catalogs()) {
        show_catalog_state(CatalogState::missing);
        display_error_message("Catalogs Download Failed",
                              "Could not download the Content Catalogs. Please check your "
                              "Internet connection and/or Proxy Settings (File menu).");
        return false;
    }
    show_catalog_state(CatalogState::present);
    if (!zim_store_built_) {
        build_zim_store();
    }
    return true;
}

void Application::build_zim_store() {
    if (!catalogs_) {
        return;
    }
    // Catalogs handed over without a fetch come without the table.
    load_language_table(language_names_, options_.language_table);
    // The free space with the store still empty: what each new row's
    // colour follows.
    const double free_space = update_free_space();
    const std::set<std::string> all_names =
        append_package_rows(zim_list_store_, *catalogs_, language_names_, free_space);

    const auto& language = one_text_column();
    zim_language_list_store_ = Gtk::ListStore::create(language);
    for (const auto& name : all_names) {
        (*zim_language_list_store_->append())[language.text] = name;
    }
    zim_language_list_store_->set_sort_column(language.text, Gtk::SORT_ASCENDING);
    component_.set_object("zim_language_list_store", zim_language_list_store_);

    // Colours every row while no filter or view watches the store yet: each
    // change would otherwise go through both filters and their views.
    update_free_space();
    set_up_chooser_views();
    zim_store_built_ = true;
}

void Application::clear_zim_store() {
    if (!zim_store_built_) {
        return;
    }
    // The views let go of the old rows first, so that clearing the store
    // goes through no filter.
    for (const char* id : {"zim_tree_view", "choosen_zim_tree_view", "zim_language_tree_view"}) {
        component_.widget<Gtk::TreeView>(id).unset_model();
    }
    zim_filter_.reset();
    choosen_zim_filter_.reset();
    zim_list_store_->clear();
    package_colours_.clear();
    zim_store_built_ = false;
}

void Application::set_up_chooser_views() {
    if (!chooser_signals_connected_) {
        chooser_signals_connected_ = true;
        component_.widget<Gtk::Button>("zim_window_done_button")
            .signal_clicked()
            .connect(sigc::mem_fun(*this, &Application::zim_done_button_clicked));
        connect_hide_on_delete(component_.widget<Gtk::Window>("zim_window"));
        component_.widget<Gtk::TreeView>("zim_tree_view")
            .signal_row_activated()
            .connect([this](const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
                available_zim_clicked(path);
            });
        component_.widget<Gtk::TreeView>("choosen_zim_tree_view")
            .signal_row_activated()
            .connect([this](const Gtk::TreeModel::Path& path, Gtk::TreeViewColumn*) {
                choosen_zim_clicked(path);
            });
    }

    const auto& columns = zim_columns();
    zim_filter_ = Gtk::TreeModelFilter::create(zim_list_store_);
    zim_filter_->set_visible_func(sigc::mem_fun(*this, &Application::zim_filter_func));
    choosen_zim_filter_ = Gtk::TreeModelFilter::create(zim_list_store_);
    choosen_zim_filter_->set_visible_func(
        sigc::mem_fun(*this, &Application::choosen_zim_filter_func));

    const auto add_package_columns = [&columns](Gtk::TreeView& view, bool coloured) {
        view.remove_all_columns();
        const auto add_text_column = [&view](const char* title,
                                             const Gtk::TreeModelColumn<Glib::ustring>& column,
                                             bool expand) {
            auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
            auto* view_column = Gtk::make_managed<Gtk::TreeViewColumn>(title, *cell);
            view_column->add_attribute(cell->property_text(), column);
            view_column->set_resizable(true);
            view_column->set_expand(expand);
            view.append_column(*view_column);
            return std::pair{view_column, cell};
        };
        add_text_column("Name", columns.name, false);
        add_text_column("Size", columns.human_size, false);
        const auto [description, cell] = add_text_column("Description", columns.description, true);
        if (coloured) {
            description->add_attribute(cell->property_cell_background_rgba(), columns.colour);
        }
    };
    auto& available = component_.widget<Gtk::TreeView>("zim_tree_view");
    add_package_columns(available, true);
    available.set_model(zim_filter_);
    auto& chosen = component_.widget<Gtk::TreeView>("choosen_zim_tree_view");
    add_package_columns(chosen, false);
    chosen.set_model(choosen_zim_filter_);

    auto& languages = component_.widget<Gtk::TreeView>("zim_language_tree_view");
    languages.remove_all_columns();
    languages.append_column("Language", one_text_column().text);
    languages.set_model(zim_language_list_store_);
    auto selection = languages.get_selection();
    selection->set_mode(Gtk::SELECTION_MULTIPLE);
    // The first selection of a store must not filter: connected after it,
    // and held off while a store built anew is selected.
    language_selection_.block();
    selection->select_all();
    language_selection_.unblock();
    if (!language_selection_.connected()) {
        language_selection_ = selection->signal_changed().connect(
            sigc::mem_fun(*this, &Application::zim_language_selection_changed));
    }
}

void Application::zim_language_selection_changed() {
    const auto& language = one_text_column();
    std::set<std::string> selected;
    const auto selection =
        component_.widget<Gtk::TreeView>("zim_language_tree_view").get_selection();
    for (const auto& path : selection->get_selected_rows()) {
        if (const auto row = zim_language_list_store_->get_iter(path)) {
            selected.insert(Glib::ustring((*row)[language.text]).raw());
        }
    }
    const auto& columns = zim_columns();
    for (const auto& row : zim_list_store_->children()) {
        const LanguageSet names = row[columns.languages];
        const bool passes = names && share_a_name(*names, selected);
        const bool passed = row[columns.language_passes];
        // Rows that keep their verdict are left alone: every change is a
        // signal through both filters and the views.
        if (passed != passes) {
            row[columns.language_passes] = passes;
        }
    }
}

void Application::available_zim_clicked(const Gtk::TreeModel::Path& path) {
    auto& view = component_.widget<Gtk::TreeView>("zim_tree_view");
    if (const auto row = store_row(view, path)) {
        set_zim_chosen(row, true);
    }
    view.get_selection()->unselect_all();
}

void Application::choosen_zim_clicked(const Gtk::TreeModel::Path& path) {
    auto& view = component_.widget<Gtk::TreeView>("choosen_zim_tree_view");
    if (const auto row = store_row(view, path)) {
        set_zim_chosen(row, false);
    }
    view.get_selection()->unselect_all();
}

bool Application::zim_filter_func(const Gtk::TreeModel::const_iterator& row) const {
    const auto& columns = zim_columns();
    const bool passes = (*row)[columns.language_passes];
    const bool chosen = (*row)[columns.chosen];
    return passes && !chosen;
}

bool Application::choosen_zim_filter_func(const Gtk::TreeModel::const_iterator& row) const {
    const bool chosen = (*row)[zim_columns().chosen];
    return chosen;
}

void Application::zim_choose_content_button_clicked() {
    if (ensure_catalogs()) {
        component_.widget<Gtk::Window>("zim_window").present();
    }
}

void Application::zim_done_button_clicked() {
    component_.widget<Gtk::Window>("zim_window").hide();
}

std::vector<std::string> Application::chosen_zims() {
    const auto& columns = zim_columns();
    std::vector<std::string> keys;
    for (const auto& row : zim_list_store_->children()) {
        if (const bool chosen = row[columns.chosen]; chosen) {
            keys.push_back(Glib::ustring(row[columns.key]).raw());
        }
    }
    return keys;
}

void Application::set_zim_chosen(const Gtk::TreeModel::iterator& row, bool chosen) {
    (*row)[zim_columns().chosen] = chosen;
    update_free_space();
}

}  // namespace hotspot::gui
