// The File menu's configuration file: the form written out as JSON and read
// back into the form.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "gui/application.hpp"
#include "gui/columns.hpp"
#include "gui/window_helpers.hpp"
#include "pipeline/user_inputs.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"

namespace hotspot::gui {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The raw() call hands back the row's UTF-8 bytes as a plain string, which is what the JSON
// values, the set of wanted ids and the equality test in select_text work on.
std::string text_at(const Gtk::TreeRow& row, const Gtk::TreeModelColumn<Glib::ustring>& column) {
    const Glib::ustring text = row[column];
    return text.raw();
}

// Column 0 of the combo box's chosen row; null when none is chosen.
json active_text(Gtk::ComboBox& combo) {
    const auto row = combo.get_active();
    if (!row) {
        // Becomes a JSON null in the saved file. On loading, text_of turns that null into nothing,
        // so the combo box keeps what the reset gave it.
        return nullptr;
    }
    return text_at(*row, one_text_column().text);
}

// Selects the first top-level row whose column 0 equals `text`; false when
// none does.
bool select_text(Gtk::ComboBox& combo, const std::string& text) {
    for (const auto& row : combo.get_model()->children()) {
        if (text_at(row, one_text_column().text) == text) {
            combo.set_active(row);
            return true;
        }
    }
    // Without a match the current selection stays as it was; set_config relies on this for a
    // timezone the combo box does not list.
    return false;
}

// A present value as text: texts as they are, numbers as their decimal
// text; anything else (null, objects, lists) as nothing, so that a value of
// the wrong type leaves its field as the reset left it.
std::optional<std::string> text_of(const json& object, const char* key) {
    // A missing key and a value of an unusable type give the same empty result, so callers need
    // only one test. Booleans count as unusable too: "project_name": true leaves the entry alone,
    // while "project_name": 12 fills it with "12".
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if (found->is_number()) {
        return found->dump();
    }
    return std::nullopt;
}

// What a flag's value counts as: false, null, zero and empty texts, lists
// and objects are false; anything else (even the text "no") is true.
bool truth_of(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // Unsigned values count as integers here as well. One too large for the signed type changes
    // its value in the conversion but cannot become zero, so the answer still holds.
    if (value.is_number_integer()) {
        return value.get<std::int64_t>() != 0;
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string() || value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return false;
}

// A "size" value in bytes: a text read by the size parser, a number as
// bytes; nothing when it cannot be read.
std::optional<double> size_in_bytes(const json& value) {
    if (value.is_string()) {
        if (const auto parsed = parse_size(value.get<std::string>()); parsed && *parsed >= 0) {
            return static_cast<double>(*parsed);
        }
        return std::nullopt;
    }
    // Tested before the general number case, which would accept unsigned values too. What remains
    // for that case is negative integers, which are refused, and fractions.
    if (value.is_number_unsigned()) {
        return static_cast<double>(value.get<std::uint64_t>());
    }
    if (value.is_number()) {
        const double bytes = value.get<double>();
        return bytes >= 0 && std::isfinite(bytes) ? std::optional(bytes) : std::nullopt;
    }
    return std::nullopt;
}

// Nothing comes back when relpathto finds no relative form; get_config then writes null for that
// path.
std::optional<std::string> relative_text(const std::string& path) {
    if (const auto relative = relpathto(fs::path(path))) {
        return relative->string();
    }
    return std::nullopt;
}

json optional_text(const std::optional<std::string>& text) {
    // Both branches are spelled out as json because the conditional operator needs one common type
    // for a string and a null.
    return text ? json(*text) : json(nullptr);
}

// An unset variable gives an empty path rather than building a path from a null pointer, which is
// undefined.
fs::path home_folder() {
    const char* home = std::getenv(platform() == Platform::on_win32 ? "HomePath" : "HOME");
    return home != nullptr ? fs::path(home) : fs::path();
}

}  // namespace

ordered_json Application::get_config() {
    ordered_json config;
    config["project_name"] = component_.widget<Gtk::Entry>("project_name_entry").get_text().raw();
    config["language"] = active_text(component_.widget<Gtk::ComboBox>("language_combobox"));
    config["timezone"] = active_text(component_.widget<Gtk::ComboBox>("timezone_combobox"));
    // Saved as typed, upper-cased; empty stays empty: the time zone's country.
    config["wifi_country"] =
        typed_wifi_country(component_.widget<Gtk::Entry>("wifi_country_entry").get_text().raw());
    if (component_.widget<Gtk::Switch>("wifi_password_switch").get_active()) {
        config["wifi_password"] = nullptr;
    } else {
        config["wifi_password"] =
            component_.widget<Gtk::Entry>("wifi_password_entry").get_text().raw();
    }
    config["admin_account"] = {
        {"login", component_.widget<Gtk::Entry>("admin_account_login_entry").get_text().raw()},
        {"password", component_.widget<Gtk::Entry>("admin_account_pwd_entry").get_text().raw()}};

    const auto build_dir = chosen_file("build_path_chooser");
    config["build_dir"] = optional_text(build_dir ? relative_text(*build_dir) : std::nullopt);

    const int size_index =
        component_.widget<Gtk::ComboBox>("size_combobox").get_active_row_number();
    const auto& sizes = settings().sdcard_sizes;
    if (size_index >= 0 && static_cast<std::size_t>(size_index) < sizes.size()) {
        config["size"] =
            human_readable_size(static_cast<double>(sizes[static_cast<std::size_t>(size_index)]) *
                                    static_cast<double>(ONE_GB),
                                false);
    } else {
        config["size"] = nullptr;
    }

    ordered_json content;
    content["zims"] = chosen_zims();
    const auto active_codes = [](const auto& buttons) {
        std::vector<std::string> codes;
        for (const auto& [code, button] : buttons) {
            if (button->get_active()) {
                codes.push_back(code);
            }
        }
        return codes;
    };
    content["kalite"] = active_codes(iter_kalite_check_button());
    content["wikifundi"] = active_codes(iter_wikifundi_check_button());
    const auto switch_on = [this](const char* id) {
        return component_.widget<Gtk::Switch>(id).get_active();
    };
    content["aflatoun"] = switch_on("aflatoun_switch");
    content["edupi"] = switch_on("edupi_switch");
    auto resources = get_edupi_resources();
    if (resources && !resources->starts_with("http")) {
        resources = relative_text(*resources);
    }
    content["edupi_resources"] = optional_text(resources);
    content["nomad"] = switch_on("nomad_switch");
    content["mathews"] = switch_on("mathews_switch");
    content["africatik"] = switch_on("africatik_switch");
    config["content"] = std::move(content);

    ordered_json branding = ordered_json::object();
    for (const char* key : {"logo", "favicon", "css"}) {
        const auto file = chosen_file(std::string(key) + "_chooser");
        if (!file || !fs::exists(*file)) {
            continue;
        }
        try {
            branding[key] = {{"fname", fs::path(*file).filename().string()},
                             {"data", b64encode(*file)}};
        } catch (const std::exception&) {
            // An unreadable file is left out; the rest of the form still saves.
        }
    }
    config["branding"] = std::move(branding);
    return config;
}

void Application::set_config(const json& config) {
    if (!config.is_object()) {
        return;
    }
    reset_config();

    if (const auto name = text_of(config, "project_name")) {
        component_.widget<Gtk::Entry>("project_name_entry").set_text(*name);
    }
    if (const auto language = text_of(config, "language")) {
        const auto& languages = settings().hotspot_languages;
        const bool known = std::any_of(languages.begin(), languages.end(),
                                       [&](const auto& entry) { return entry.first == *language; });
        if (known) {
            select_text(component_.widget<Gtk::ComboBox>("language_combobox"), *language);
        }
    }
    if (const auto timezone = text_of(config, "timezone")) {
        select_text(component_.widget<Gtk::ComboBox>("timezone_combobox"), *timezone);
    }
    if (const auto country = text_of(config, "wifi_country")) {
        component_.widget<Gtk::Entry>("wifi_country_entry").set_text(*country);
    }

    auto& open_network = component_.widget<Gtk::Switch>("wifi_password_switch");
    auto& wifi_password = component_.widget<Gtk::Entry>("wifi_password_entry");
    if (const auto wifi = config.find("wifi"); wifi != config.end() && wifi->is_object()) {
        if (const auto is_protected = wifi->find("protected"); is_protected != wifi->end()) {
            open_network.set_active(!truth_of(*is_protected));
        }
        if (const auto password = text_of(*wifi, "password")) {
            wifi_password.set_text(*password);
        }
    }
    if (const auto password = config.find("wifi_password"); password != config.end()) {
        open_network.set_active(password->is_null());
        if (const auto text = text_of(config, "wifi_password")) {
            wifi_password.set_text(*text);
        }
    }

    if (const auto account = config.find("admin_account");
        account != config.end() && account->is_object()) {
        if (const auto login = text_of(*account, "login")) {
            component_.widget<Gtk::Entry>("admin_account_login_entry").set_text(*login);
        }
        if (const auto password = text_of(*account, "password")) {
            component_.widget<Gtk::Entry>("admin_account_pwd_entry").set_text(*password);
        }
    }

    if (const auto branding = config.find("branding");
        branding != config.end() && branding->is_object()) {
        for (const char* key : {"logo", "favicon", "css"}) {
            const auto item = branding->find(key);
            if (item == branding->end() || !item->is_object()) {
                continue;
            }
            const auto fname = item->find("fname");
            const auto data = item->find("data");
            if (fname == item->end() || !fname->is_string() || data == item->end() ||
                !data->is_string()) {
                continue;
            }
            try {
                // The file keeps only the last component of its name, inside a
                // folder of its own: a name from the file never picks the place.
                const fs::path file = b64decode(fname->get<std::string>(), data->get<std::string>(),
                                                new_branding_folder());
                set_chosen_file(std::string(key) + "_chooser", fs::absolute(file).string());
            } catch (const std::exception&) {
                // Data that does not decode leaves this item out, silently.
            }
        }
    }

    if (const auto build_dir = text_of(config, "build_dir")) {
        set_chosen_file("build_path_chooser", fs::absolute(*build_dir).string());
    }

    if (const auto size = config.find("size"); size != config.end()) {
        if (const auto bytes = size_in_bytes(*size)) {
            const double gigabytes = std::floor(*bytes / static_cast<double>(ONE_GB));
            const auto& sizes = settings().sdcard_sizes;
            const auto fits = std::find_if(sizes.begin(), sizes.end(), [&](int entry) {
                return static_cast<double>(entry) >= gigabytes;
            });
            const auto index = fits != sizes.end() ? fits - sizes.begin()
                                                   : static_cast<std::ptrdiff_t>(sizes.size()) - 1;
            if (index >= 0) {
                component_.widget<Gtk::ComboBox>("size_combobox")
                    .set_active(static_cast<int>(index));
            }
        }
    }

    if (const auto content = config.find("content");
        content != config.end() && content->is_object()) {
        const std::pair<const char*, std::array<std::pair<std::string, Gtk::CheckButton*>, 3>>
            languages[] = {{"kalite", iter_kalite_check_button()},
                           {"wikifundi", iter_wikifundi_check_button()}};
        for (const auto& [key, buttons] : languages) {
            const auto list = content->find(key);
            if (list == content->end() || !list->is_array()) {
                continue;
            }
            for (const auto& [code, button] : buttons) {
                button->set_active(std::find(list->begin(), list->end(), code) != list->end());
            }
        }

        for (const char* key : {"edupi", "aflatoun", "nomad", "mathews", "africatik"}) {
            const auto flag = content->find(key);
            if (flag != content->end() && !flag->is_null()) {
                component_.widget<Gtk::Switch>(std::string(key) + "_switch")
                    .set_active(truth_of(*flag));
            }
        }

        if (const auto resources = text_of(*content, "edupi_resources")) {
            if (resources->starts_with("http")) {
                component_.widget<Gtk::Entry>("edupi_resources_url_entry").set_text(*resources);
            } else {
                set_chosen_file("edupi_resources_chooser", *resources);
            }
        }

        const auto zims = content->find("zims");
        if (zims != content->end() && zims->is_array() && zim_filter_) {
            std::set<std::string> wanted;
            for (const auto& id : *zims) {
                if (id.is_string()) {
                    wanted.insert(id.get<std::string>());
                }
            }
            // A row that becomes chosen leaves the available view, so the
            // next row takes its position; ids no catalog holds match nothing.
            const auto start_rows = static_cast<std::ptrdiff_t>(zim_filter_->children().size());
            std::ptrdiff_t position = 0;
            std::ptrdiff_t chosen = 0;
            while (position < start_rows - chosen) {
                const auto rows = zim_filter_->children();
                if (position >= static_cast<std::ptrdiff_t>(rows.size())) {
                    break;
                }
                const auto row =
                    zim_filter_->convert_iter_to_child_iter(rows[static_cast<unsigned>(position)]);
                const bool choose = wanted.contains(text_at(*row, zim_columns().key));
                const bool was_chosen = (*row)[zim_columns().chosen];
                if (choose != was_chosen) {
                    (*row)[zim_columns().chosen] = choose;
                }
                if (choose) {
                    ++chosen;
                } else {
                    ++position;
                }
            }
        }
        update_free_space();
    }
}

void Application::activate_menu_config(bool for_save) {
    // Loading needs the catalogs, since the saved package ids can only be matched against a built
    // store. Saving goes ahead without them. When they cannot be had, ensure_catalogs has already
    // shown the message.
    if (!for_save && !ensure_catalogs()) {
        return;
    }
    auto dialog = Gtk::FileChooserNative::create(
        for_save ? "Select a file to save Quarn Hotspot config to"
                 : "Select Quarn Hotspot config file to load",
        window(), for_save ? Gtk::FILE_CHOOSER_ACTION_SAVE : Gtk::FILE_CHOOSER_ACTION_OPEN, "OK",
        "Cancel");
    dialog->set_modal(true);
    dialog->set_current_folder(home_folder().string());
    auto filter = Gtk::FileFilter::create();
    filter->set_name("JSON files");
    filter->add_mime_type("application/json");
    filter->add_pattern("*.json");
    dialog->add_filter(filter);

    const bool accepted = dialog->run() == Gtk::RESPONSE_ACCEPT;
    // The name is copied out while the dialog still exists; it is released a few lines below.
    const fs::path file = accepted ? fs::path(dialog->get_filename()) : fs::path();
    // Gone before a message or the form's update can appear under it.
    dialog->hide();
    dialog.reset();
    if (!accepted) {
        return;
    }
    if (for_save) {
        save_config_to(file);
    } else {
        load_config_from(file);
    }
}

// Writes the form to the file and reports whether that succeeded; a failure has already been shown
// to the user.
bool Application::save_config_to(fs::path file) {
    // The ending is compared exactly, so "plan" becomes "plan.json" and "plan.JSON" becomes
    // "plan.JSON.json". The += operator appends to the name without adding a path separator.
    if (!file.string().ends_with(".json")) {
        file += ".json";
    }
    try {
        // Every character outside ASCII as an escape: the file reads the same
        // whatever encoding its reader assumes.
        const std::string text = get_config().dump(4, ' ', true);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed by hand before the test: buffered text may reach the disk only now, and a failure
        // in the destructor would go unnoticed.
        out.close();
        if (!out) {
            throw std::runtime_error("cannot write " + file.string());
        }
    } catch (const std::exception&) {
        display_error_message("Unable to save JSON configuration to file",
                              "Please check that the path is reachable and writable.");
        return false;
    }
    return true;
}

// The form is touched only after the whole file has parsed, so an unreadable or malformed one
// leaves it as it was. True means that the file parsed, even if set_config found nothing in it to
// apply.
bool Application::load_config_from(const fs::path& file) {
    json config;
    try {
        std::ifstream in(file, std::ios::binary);
        // A stream that fails to open does not throw by itself; this brings it to the same message
        // as a parse error.
        if (!in) {
            throw std::runtime_error("cannot open " + file.string());
        }
        config = json::parse(in);
    } catch (const std::exception&) {
        display_error_message("Unable to load JSON configuration",
                              "Please check that the file is readable and in proper JSON format");
        return false;
    }
    set_config(config);
    return true;
}

// set_config calls this once for each branding item it decodes, so a logo and a favicon saved
// under the same file name are not written through one shared folder request.
fs::path Application::new_branding_folder() {
    return branding_folders_.make();
}

}  // namespace hotspot::gui
