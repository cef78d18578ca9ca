// Where the window's builds take their content from: the content server, or
// a content mirror (a folder or an address) chosen in the File menu and kept
// in the preferences. The connection check tries the addresses a build will
// read first, wherever they point.

#include <fmt/format.h>
#include <gtkmm.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "gui/application.hpp"
#include "gui/window_helpers.hpp"
#include "transfer/download.hpp"
#include "transfer/locations.hpp"
#include "util/preferences.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot::gui {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMirrorKey = "CONTENT_MIRROR";
// GTK's predefined answers are negative, so a positive number cannot be taken for one of them.
constexpr int kResponseInternet = 2113;

// Tells an address from a folder by its scheme alone; whatever fails this test is handled as a
// folder path by choose_content_mirror.
bool is_web(const std::string& location) {
    return location.starts_with("http://") || location.starts_with("https://");
}

}  // namespace

std::string Application::content_mirror() const {
    return content_mirror_;
}

// An empty mirror stands for the content server and is stored as a missing key, not as an empty
// string. The caller must pass a JSON object, which choose_content_mirror sees to before it calls
// this, and must save prefs itself.
void keep_content_mirror(Preferences& prefs, const std::string& mirror) {
    if (mirror.empty()) {
        prefs.erase(kMirrorKey);
    } else {
        prefs[kMirrorKey] = mirror;
    }
}

std::string saved_content_mirror() {
    const Preferences prefs = get_prefs();
    // A missing key and a value that is not a string both end in the empty result, which means the
    // content server.
    if (const auto it = prefs.find(kMirrorKey); it != prefs.end() && it->is_string()) {
        return it->get<std::string>();
    }
    return "";
}

// Switches the source, then proves it by looking up the master image. The order matters: the fetch
// must have ended before the settings change, and the contents and the catalog cache must be
// renewed before the lookup, or it would be answered from the old source. Returns false only when
// a mirror was refused.
bool Application::apply_content_mirror(const std::string& mirror) {
    // Nothing reads the settings meanwhile: no fetch runs, no build either
    // (the form is shown).
    wait_for_catalog_fetch();
    use_content_mirror(mirror);
    reload_contents();
    set_catalog_cache(std::nullopt);
    std::string refusal;
    try {
        get_content("hotspot_master_image");  // the list is read now, not at the build
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    // A failure with an empty mirror is not reported here: there is nothing left to fall back to,
    // so the server is accepted as the source and the function returns true.
    if (!refusal.empty() && !mirror.empty()) {
        display_error_message(
            "Content Mirror Unusable",
            fmt::format("{}\nThe content server is used instead; choose the mirror again once "
                        "it can be read (File \u2192 \u201cUse a content mirror\u2026\u201d).",
                        refusal));
        // Applies the content server in place of the refused mirror, yet answers false so that the
        // caller knows its choice did not hold. The recursion is one level deep, because an empty
        // mirror never enters this branch.
        return apply_content_mirror("") && false;
    }
    // Set only once the source has been accepted, so the label and the messages of
    // ensure_connection do not name a refused mirror.
    content_mirror_ = mirror;
    if (catalogs_) {
        // The packages came from the other source: fetched again on demand.
        catalogs_.reset();
        clear_zim_store();
    }
    show_content_source();
    if (zim_list_store_) {  // made after a mirror kept from the last session is applied
        update_free_space();
    }
    return true;
}

// Takes what the user typed: blank text means the content server, a web address is passed on as it
// is, and anything else must be a folder holding both list files. Returns false when the folder or
// the mirror itself is refused, which keeps the dialog of activate_menu_mirror open.
bool Application::choose_content_mirror(const std::string& typed) {
    const std::string mirror(trim(typed));
    if (!mirror.empty() && !is_web(mirror)) {
        const auto [contents, catalog] = mirror_locations(mirror);
        std::error_code ec;
        if (!fs::is_regular_file(contents, ec) || !fs::is_regular_file(catalog, ec)) {
            display_error_message(
                "Not a Content Mirror",
                fmt::format("{} holds no contents.json and catalog.yml. Make a mirror with "
                            "\u201cquarn-hotspot mirror make\u201d or \u201cmirror export\u201d, "
                            "or choose its folder.",
                            mirror));
            return false;
        }
    }
    Preferences prefs = get_prefs();
    // Preferences that are not a JSON object cannot take a key, so they are replaced by an empty
    // object first.
    if (!prefs.is_object()) {
        prefs = Preferences::object();
    }
    // A folder is kept as an absolute path, so that it still points to the same place when the
    // program is next started from another directory. For example, "usb/mirror" typed while the
    // program runs in /media is kept as "/media/usb/mirror".
    keep_content_mirror(prefs,
                        mirror.empty() || is_web(mirror) ? mirror : fs::absolute(mirror).string());
    // A failed save is reported but does not stop the switch: the mirror is still applied to this
    // session below.
    if (!save_prefs(prefs)) {
        display_error_message("Unable to Save the Preferences",
                              fmt::format("The choice of the content source could not be kept in "
                                          "{}; it holds for this session only.",
                                          get_prefs_path().string()));
    }
    return apply_content_mirror(mirror.empty() || is_web(mirror) ? mirror
                                                                 : fs::absolute(mirror).string());
}

void Application::show_content_source() {
    auto& label = component_.widget<Gtk::Label>("content_source_label");
    // set_text takes plain text, so a mirror path containing an ampersand or an angle bracket
    // needs no escaping here.
    label.set_text(content_mirror_.empty()
                       ? "Content from the Quarn content server."
                       : fmt::format("Content from the mirror {}.", content_mirror_));
    label.set_tooltip_text(
        "To build without the internet: File \u2192 \u201cUse a content mirror\u2026\u201d");
}

// Lists what ensure_connection has to reach, each address with the name its error message uses.
// When connection_test_urls is set, its pair replaces the real addresses altogether.
std::vector<std::pair<std::string, std::string>> Application::content_addresses() {
    if (connection_test_urls) {
        return {{"catalog", connection_test_urls->first},
                {"content list", connection_test_urls->second}};
    }
    std::vector<std::pair<std::string, std::string>> addresses = {
        {"catalog", settings().catalog_url}};
    if (!settings().contents_url.empty()) {
        addresses.emplace_back("content list", settings().contents_url);
    } else {
        // The shipped list is a local file: the build's first download is
        // its base image, from the content server.
        try {
            // A lookup that throws leaves the base image out, so the list then holds just the
            // catalog and the connection check goes on with that.
            addresses.emplace_back("base image", get_content("hotspot_master_image").url);
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
    }
    return addresses;
}

// Tries the addresses in order and stops at the first that fails, so the user sees one message at
// most. A web address is tested over the network, while any other location must resolve to an
// existing regular file.
bool Application::ensure_connection() {
    for (const auto& [what, address] : content_addresses()) {
        bool reachable = false;
        if (is_web_location(address)) {
            reachable = test_connection(std::nullopt, address, address).first;
        } else {
            std::error_code ec;
            const auto file = local_file_of(address);
            reachable = file && fs::is_regular_file(*file, ec);
        }
        if (reachable) {
            continue;
        }
        // The advice depends on the source: without a mirror the network or the proxy is to blame,
        // with one it is the mirror's folder or server.
        if (content_mirror_.empty()) {
            display_error_message(
                "Internet Connection Failed (" +
                    std::string(address.starts_with("https:") ? "HTTPS" : "HTTP") + ")",
                "Unable to contact Quarn Server.\nPlease check your Internet Connection and/or "
                "Proxy Settings (from the File menu).");
        } else {
            display_error_message(
                "Content Mirror Unreachable",
                fmt::format("The mirror's {} cannot be read: {}\nCheck that the mirror's folder "
                            "is there (a USB drive plugged in) or that its server runs, or choose "
                            "another source (File \u2192 \u201cUse a content mirror\u2026\u201d).",
                            what, address));
        }
        return false;
    }
    return true;
}

void Application::activate_menu_mirror() {
    Gtk::Dialog dialog("Use a Content Mirror", window(), true);
    dialog.add_button("Use the _Internet", kResponseInternet);
    dialog.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    dialog.add_button("_Use This Mirror", Gtk::RESPONSE_OK);
    dialog.set_default_response(Gtk::RESPONSE_OK);
    Gtk::Label text;
    text.set_markup(
        "\nA <b>content mirror</b> holds everything a build downloads (made with <tt>quarn-hotspot "
        "mirror make</tt> or <tt>mirror export</tt>).\nType its folder or the address that "
        "<tt>mirror serve</tt> printed, or choose its folder:\n");
    text.set_halign(Gtk::ALIGN_START);
    Gtk::Entry entry;
    entry.set_text(content_mirror_);
    entry.set_activates_default(true);
    entry.set_placeholder_text("/media/usb/hotspot-mirror or http://192.168.1.10:8080/");
    Gtk::FileChooserButton folder("Choose the mirror's folder",
                                  Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // Choosing a folder only fills the entry, which stays the single source of the answer; the
    // user can still edit the path before accepting it.
    folder.signal_file_set().connect([&] { entry.set_text(folder.get_filename()); });
    auto* area = dialog.get_content_area();
    area->set_border_width(10);
    area->set_spacing(6);
    area->pack_start(text, false, false);
    area->pack_start(entry, false, false);
    area->pack_start(folder, false, false);
    dialog.show_all();
    // Runs the same dialog again after a refused mirror, so the typed text is still there to be
    // mended. The other answers leave the loop, including a closed window, which changes nothing.
    for (;;) {
        const int response = dialog.run();
        if (response == kResponseInternet) {
            choose_content_mirror("");
        } else if (response == Gtk::RESPONSE_OK) {
            if (!choose_content_mirror(entry.get_text())) {
                continue;  // said why: the user mends the entry
            }
        }
        break;
    }
    dialog.hide();
}

}  // namespace hotspot::gui
