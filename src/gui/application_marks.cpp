// The marks of the form's inputs: set by the form check, and cleared as soon
// as the user mends a field, so that red never lingers on a valid value.

#include <filesystem>
#include <string>
#include <vector>

#include "gui/application.hpp"
#include "gui/columns.hpp"
#include "gui/window_helpers.hpp"

namespace hotspot::gui {
namespace fs = std::filesystem;

// Ties the label of each checked field to its verdict and to the revealer of its constraints text.
// A nullptr revealer means the field has none, so callers must test it before looking the widget
// up. A verdict without a row here would be passed by in clear_mended_marks.
std::vector<Application::InputMark> Application::input_marks(const UserInputsCheck& verdict) {
    return {
        {"project_name_label", "project_name_constraints_revealer", verdict.project_name},
        {"language_label", nullptr, verdict.language},
        {"timezone_label", nullptr, verdict.timezone},
        {"wifi_country_label", "wifi_country_constraints_revealer", verdict.wifi_country},
        {"wifi_password_label", "wifi_password_constraints_revealer", verdict.wifi_pwd},
        {"admin_account_login_label", "admin_account_login_constraints_revealer",
         verdict.admin_login},
        {"admin_account_pwd_label", "admin_account_pwd_constraints_revealer", verdict.admin_pwd},
    };
}

// Copies the inputs as they stand, without judging them. A combo box with no active row leaves the
// language or timezone of p as it was.
void Application::read_user_inputs(BuildParameters& p) {
    auto& c = component_;
    p.project_name = c.widget<Gtk::Entry>("project_name_entry").get_text();
    if (auto row = c.widget<Gtk::ComboBox>("language_combobox").get_active()) {
        p.language = Glib::ustring((*row)[two_text_columns().first]);
    }
    if (auto row = c.widget<Gtk::ComboBox>("timezone_combobox").get_active()) {
        p.timezone = Glib::ustring((*row)[one_text_column().text]);
    }
    p.wifi_country = c.widget<Gtk::Entry>("wifi_country_entry").get_text();
    // Matters when p is reused: with the switch on, the network is open and no password may be
    // left over from an earlier read. With the switch off, an empty entry gives an empty string,
    // which is not the same as no password.
    p.wifi_pwd.reset();
    if (!c.widget<Gtk::Switch>("wifi_password_switch").get_active()) {
        p.wifi_pwd = std::string(c.widget<Gtk::Entry>("wifi_password_entry").get_text());
    }
    p.admin_account.login = c.widget<Gtk::Entry>("admin_account_login_entry").get_text();
    p.admin_account.pwd = c.widget<Gtk::Entry>("admin_account_pwd_entry").get_text();
}

UserInputsCheck Application::check_read_inputs(const BuildParameters& p) {
    return check_user_inputs(p.project_name, p.language, p.timezone, p.admin_account.login,
                             p.admin_account.pwd, p.wifi_pwd, p.wifi_country);
}

void Application::clear_mended_marks() {
    auto& c = component_;
    BuildParameters p;
    read_user_inputs(p);
    for (const auto& mark : input_marks(check_read_inputs(p))) {
        auto& label = c.widget<Gtk::Label>(mark.label);
        // Marks are only taken away here. A field that is still wrong keeps its mark, and one that
        // is wrong but unmarked stays unmarked, so a half-typed login does not turn red under the
        // user's hands.
        if (mark.valid && is_marked_invalid(label)) {
            validate_label(label, true);
            if (mark.revealer != nullptr) {
                c.widget<Gtk::Revealer>(mark.revealer).set_reveal_child(false);
            }
        }
    }
    auto& size_label = c.widget<Gtk::Label>("size_label");
    if (is_marked_invalid(size_label) && get_output_size() > 0) {
        validate_label(size_label, true);
    }
    auto& folder_label = c.widget<Gtk::Label>("build_path_chooser_label");
    if (is_marked_invalid(folder_label)) {
        const auto folder = chosen_file("build_path_chooser");
        std::error_code ec;
        // With the error_code overload, a path that cannot be examined counts as no directory
        // instead of throwing, and the mark stays.
        if (folder && fs::is_directory(*folder, ec)) {
            validate_label(folder_label, true);
        }
    }
}

void Application::connect_mark_clearing() {
    auto& c = component_;
    // One handler serves all the inputs below, because clear_mended_marks rechecks the whole form
    // and not just the field that changed.
    const auto clear = [this] { clear_mended_marks(); };
    for (const char* id : {"project_name_entry", "wifi_country_entry", "wifi_password_entry",
                           "admin_account_login_entry", "admin_account_pwd_entry"}) {
        c.widget<Gtk::Entry>(id).signal_changed().connect(clear);
    }
    for (const char* id : {"language_combobox", "timezone_combobox", "size_combobox"}) {
        c.widget<Gtk::ComboBox>(id).signal_changed().connect(clear);
    }
    // An open network needs no password: switching to it mends the field.
    c.widget<Gtk::Switch>("wifi_password_switch").property_active().signal_changed().connect(clear);
    c.widget<Gtk::FileChooserButton>("build_path_chooser").signal_file_set().connect(clear);
    c.widget<Gtk::Stack>("output_stack").property_visible_child().signal_changed().connect(clear);
}

}  // namespace hotspot::gui
