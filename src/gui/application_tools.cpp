/*
 * Serves the menu and the maintenance buttons of the main window: about, help, proxies, the ImDisk
 * and Etcher dialogs, and the cleaning of the cache and of SD cards. The long jobs run as commands
 * of a tool program: a ToolOperation asks the question, is moved into tool_operations_, and is
 * then started with handlers for its end and its cancelling. Those handlers run after the starting
 * method has returned, so they hold a raw pointer to the kept operation and copies of what they
 * report. Each path ends in forget_tool_operation, which hides the dialog and leaves the
 * destruction to an idle turn. The proxy dialog instead works directly on the preferences file,
 * which it shares with the content mirror.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtkmm.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "content/cache.hpp"
#include "gui/application.hpp"
#include "gui/etcher_download.hpp"
#include "gui/window_helpers.hpp"
#include "host/mount.hpp"
#include "transfer/download.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace hotspot::gui {

namespace fs = std::filesystem;

namespace {

// The custom answer of "Download Latest Etcher" and "Wipe Cache (quick)".
constexpr int kResponseCustom = 2111;
// The answer of the writer dialog's own writer.
constexpr int kResponseOwnWriter = 2112;

std::string hrs(std::uint64_t size) {
    return human_readable_size(static_cast<double>(size));
}

// Trimmed, so an entry holding nothing but spaces counts as empty in get_proxies_entries.
std::string entry_text(Gtk::Entry& entry) {
    return std::string(trim(entry.get_text().raw()));
}

// With the error_code overload a link that cannot be read gives an empty path instead of an
// exception.
fs::path running_executable() {
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored);
}

// A left-aligned markup label, a picture of the data folder and a second
// label: the body of the Etcher and ImDisk dialogs.
void fill_help_dialog(Gtk::Dialog& dialog, Gtk::Label& top, Gtk::Image& picture, Gtk::Label& bottom,
                      const std::string& top_markup, const std::string& picture_file,
                      const std::string& bottom_markup) {
    // The widgets belong to the caller and are only packed here, so they must live as long as the
    // dialog is shown. Both texts are parsed as markup, so variable text in them would have to be
    // escaped first.
    dialog.set_default_size(500, 300);
    top.set_markup(top_markup);
    top.set_halign(Gtk::ALIGN_START);
    picture.set((settings().data_dir / picture_file).string());
    bottom.set_markup(bottom_markup);
    bottom.set_halign(Gtk::ALIGN_START);
    auto* area = dialog.get_content_area();
    area->set_border_width(10);
    // pack_start appends, so what the caller packed before this call, such as the writer's text in
    // activate_menu_etcher, stays above.
    area->pack_start(top, false, false);
    area->pack_start(picture, false, false);
    area->pack_start(bottom, false, false);
    dialog.show_all();
}

}  // namespace

// To be called once, since a second call would connect each handler again and one click would then
// run it twice.
void Application::connect_tool_signals() {
    auto& c = component_;
    c.widget<Gtk::MenuItem>("menu_about").signal_activate().connect([this] {
        activate_menu_about();
    });
    c.widget<Gtk::MenuItem>("menu_help").signal_activate().connect([this] {
        activate_menu_help();
    });
    c.widget<Gtk::MenuItem>("menu_proxies").signal_activate().connect([this] {
        proxies_dialog().show();
    });
    c.widget<Gtk::MenuItem>("menu_mirror").signal_activate().connect([this] {
        activate_menu_mirror();
    });
    c.widget<Gtk::MenuItem>("menu_etcher").signal_activate().connect([this] {
        activate_menu_etcher();
    });
    if (platform() == Platform::on_win32) {
        c.widget<Gtk::MenuItem>("menu_imdisk").signal_activate().connect([this] {
            activate_menu_imdisk();
        });
    }
    c.widget<Gtk::Button>("clean_cache_button").signal_clicked().connect([this] {
        activate_menu_cache();
    });
    c.widget<Gtk::Button>("clean_sd_button").signal_clicked().connect([this] {
        activate_sd_clean();
    });
}

// ---- about and help

void Application::activate_menu_about() {
    auto& about = component_.widget<Gtk::AboutDialog>("about_dialog");
    about.set_transient_for(window());
    const int response = about.run();
    if (response == Gtk::RESPONSE_DELETE_EVENT || response == Gtk::RESPONSE_CANCEL) {
        about.hide();
    }
}

void Application::activate_menu_help() {
    open_address(settings().help_url);
}

// Returns an empty string on success and the reason otherwise, so that open_in_browser can test
// and report it in one step. A browser given in the options takes the place of GTK's.
std::string Application::show_in_browser(const std::string& address) {
    if (options_.browser) {
        return options_.browser(address);
    }
    GError* error = nullptr;
    if (gtk_show_uri_on_window(window().gobj(), address.c_str(), GDK_CURRENT_TIME, &error) ==
        TRUE) {
        return "";
    }
    // The message is copied before the error is freed, because the GError owns its text. GTK may
    // also fail without setting an error, hence the fallback.
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) {
        g_error_free(error);
    }
    return reason;
}

void Application::open_in_browser(const std::string& address) {
    if (const std::string reason = show_in_browser(address); !reason.empty()) {
        std::cerr << "Cannot open " << address << ": " << reason << std::endl;
        // Said in the window too: a click that does nothing leaves the user
        // without the page.
        display_error_message("Unable to Open the Web Browser",
                              fmt::format("{}.\n\nOpen this address in a web browser "
                                          "yourself:\n{}",
                                          reason, address));
    }
}

void Application::show_message(Gtk::Window& parent, Gtk::MessageType type, const std::string& title,
                               const std::string& text) {
    // The title and the text are both taken as plain text, so the callers pass names and paths
    // unescaped, unlike in the markup of the dialogs. run() returns once the user has answered, so
    // code after a call to show_message waits for that.
    Gtk::MessageDialog dialog(parent, title, false, type, Gtk::BUTTONS_OK, true);
    dialog.set_secondary_text(text);
    dialog.run();
}

// ---- the proxy dialog

Gtk::Dialog& Application::proxies_dialog() {
    auto& dialog = component_.widget<Gtk::Dialog>("proxies_dialog");
    // The dialog is one reused widget, so the flag keeps its handlers from being connected again
    // at each opening. They are in place before the caller shows the dialog, which lets
    // signal_show fill the entries the first time too.
    if (!proxies_connected_) {
        proxies_connected_ = true;
        auto& c = component_;
        dialog.signal_show().connect([this] { set_proxies_entries(); });
        c.widget<Gtk::Button>("test_proxies_button").signal_clicked().connect([this] {
            test_proxies_button_clicked();
        });
        c.widget<Gtk::Button>("save_proxies_button").signal_clicked().connect([this] {
            save_proxies_button_clicked();
        });
        c.widget<Gtk::Button>("reset_proxies_button").signal_clicked().connect([this] {
            reset_proxies_button_clicked();
        });
    }
    return dialog;
}

// Runs at each showing, so edits that were left unsaved are replaced by the proxies in force. A
// scheme without a proxy gets two blank entries.
void Application::set_proxies_entries() {
    const ProxyMap proxies = get_proxies();
    for (const char* scheme : {"http", "https"}) {
        std::string host;
        std::string port;
        if (const auto it = proxies.find(scheme); it != proxies.end()) {
            std::tie(host, port) = split_proxy(it->second);
        }
        // Builds the widget ids: "http" gives "http_proxy_entry" and "http_proxy_port_entry", the
        // same ids that reset_proxies_button_clicked clears.
        const std::string prefix = std::string(scheme) + "_proxy_";
        component_.widget<Gtk::Entry>(prefix + "entry").set_text(host);
        component_.widget<Gtk::Entry>(prefix + "port_entry").set_text(port);
    }
}

ProxyMap Application::get_proxies_entries() {
    ProxyMap proxies;
    for (const char* scheme : {"http", "https"}) {
        const std::string prefix = std::string(scheme) + "_proxy_";
        const std::string host = entry_text(component_.widget<Gtk::Entry>(prefix + "entry"));
        const std::string port = entry_text(component_.widget<Gtk::Entry>(prefix + "port_entry"));
        // The HTTPS proxy is reached in plain HTTP too: it only tunnels.
        if (!host.empty() && !port.empty()) {
            proxies[scheme] = fmt::format("http://{}:{}", host, port);
        }
    }
    return proxies;
}

// Tests what is typed, not what is saved, and saves nothing itself, so the user can try settings
// before keeping them. When connection_test_urls is set, its two addresses are tried in place of
// the defaults.
void Application::test_proxies_button_clicked() {
    const ProxyMap proxies = get_proxies_entries();
    const auto [reachable, failed] =
        connection_test_urls
            ? test_connection(proxies, connection_test_urls->first, connection_test_urls->second)
            : test_connection(proxies);
    auto& dialog = proxies_dialog();
    if (reachable) {
        show_message(dialog, Gtk::MESSAGE_INFO, "Connection Successful",
                     "We could reach Quarn server using those settings.\nYou can now save them "
                     "and pursue.");
    } else {
        show_message(dialog, Gtk::MESSAGE_ERROR,
                     fmt::format("Connection Failed ({})", failed.value_or("")),
                     "Unable to contact Quarn server using those Settings.\nEither your Internet "
                     "Connection is not working or those settings are incorrect.");
    }
}

void Application::save_proxies_button_clicked() {
    const ProxyMap proxies = get_proxies_entries();
    // The preferences are written anew from an empty object, so a proxy whose entries were blanked
    // loses its saved key. Whatever else must survive has to be put back before the save, as is
    // done for the mirror.
    Preferences prefs = Preferences::object();
    if (const auto it = proxies.find("http"); it != proxies.end()) {
        prefs["HTTP_PROXY"] = it->second;
    }
    if (const auto it = proxies.find("https"); it != proxies.end()) {
        prefs["HTTPS_PROXY"] = it->second;
    }
    keep_content_mirror(prefs, content_mirror());  // the same file keeps it
    save_prefs(prefs);
    // Comes after the save, so that the new file is there to be read, and before
    // set_proxies_entries, which fills the entries from get_proxies.
    get_proxies(false, true);
    set_proxies_entries();
    proxies_dialog().hide();
}

void Application::reset_proxies_button_clicked() {
    // The entries are blanked by hand here, which is why no set_proxies_entries follows as it does
    // after a save.
    for (const char* id : {"http_proxy_entry", "http_proxy_port_entry", "https_proxy_entry",
                           "https_proxy_port_entry"}) {
        component_.widget<Gtk::Entry>(id).set_text("");
    }
    // Resets the proxies only: the content mirror chosen stays.
    Preferences prefs = Preferences::object();
    keep_content_mirror(prefs, content_mirror());
    save_prefs(prefs);
    get_proxies(false, true);
    proxies_dialog().hide();
}

// ---- the ImDisk and Etcher help dialogs

void Application::activate_menu_imdisk() {
    Gtk::Dialog dialog("Install or Uninstall ImDisk Manually", window(), true);
    dialog.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    dialog.add_button("_OK", Gtk::RESPONSE_OK);
    Gtk::Label top;
    Gtk::Image picture;
    Gtk::Label bottom;
    fill_help_dialog(dialog, top, picture, bottom,
                     "\nBy selecting OK bellow, you will be directed to the ImDisk installation "
                     "folder.\n<b>Right-click on <i>install.cmd</i></b> and choose to <u>Run as "
                     "Administrator</u>.\n",
                     "imdisk.png",
                     "\nYou can also uninstall it from that folder by doing the same with "
                     "<i>uninstall_imdisk.cmd</i>.\n");
    // Any answer other than OK, including a closed window, leaves without opening the folder.
    if (dialog.run() == Gtk::RESPONSE_OK) {
        open_explorer_for_imdisk(logger_.get());
    }
    dialog.hide();
}

// Offers the program's own writer and Etcher in one dialog and acts on the single answer it gets.
// The card is read once at the start, so the button, its state and the text agree with each other.
void Application::activate_menu_etcher() {
    // The program's own writer first: it needs nothing more installed.
    Gtk::Dialog dialog("Write an Image onto SD Cards", window(), true);
    const auto card = chosen_card();
    dialog.add_button(card ? fmt::format("Write onto {}\u2026", *card) : "Write onto a card\u2026",
                      kResponseOwnWriter);
    // Without a card the button stays visible but cannot be pressed, and the text below tells the
    // user how to get one.
    dialog.set_response_sensitive(kResponseOwnWriter, card.has_value());
    dialog.add_button("Download Latest Etcher", kResponseCustom);
    dialog.add_button("Visit Website", Gtk::RESPONSE_OK);
    dialog.add_button("_OK", Gtk::RESPONSE_CANCEL);
    Gtk::Label own;
    // The card's name comes from the device and goes into markup, so it is escaped: an ampersand
    // or angle bracket in a model name would otherwise make the whole label invalid.
    own.set_markup(
        "\n<b>Quarn Hotspot writes the image itself</b> onto the card chosen in the form's SD "
        "card list,\nand <b>validates</b> what it wrote (as <tt>quarn-hotspot write</tt> "
        "does).\n" +
        (card ? fmt::format("The card: <b>{}</b>.\n",
                            Glib::Markup::escape_text(chosen_card_name()).raw())
              : std::string("<i>No card is chosen: insert one, choose it under \u201cWrite to an "
                            "SD card\u201d in the form, and come back.</i>\n")) +
        "\n<b>Or use Etcher</b>, a program of its own:");
    own.set_halign(Gtk::ALIGN_START);
    // Packed before fill_help_dialog runs, so that this text stands above the Etcher part. That
    // function's show_all then shows it along with the rest.
    dialog.get_content_area()->pack_start(own, false, false);
    Gtk::Label top;
    Gtk::Image picture;
    Gtk::Label bottom;
    fill_help_dialog(dialog, top, picture, bottom,
                     "\nUse <b>Etcher</b> to flash your image onto your SD-card. It will also "
                     "<b>validate</b> that the SD-card has been <b>successfuly written</b>.\nYou "
                     "can even burn the same image on <b>several SD-cards at once</b>.\n",
                     "etcher.gif", "\nPlease Download and Run <b>Etcher</b> separately.\n");
    const int response = dialog.run();
    if (response == kResponseOwnWriter) {
        // This dialog is modal and has to be gone before write_image_onto_card opens its own
        // dialogs.
        dialog.hide();
        write_image_onto_card();
        return;
    }
    // Addresses given in the options win over those of the settings; the web site has no such
    // override.
    const EtcherAddresses addresses{
        options_.etcher_release_badge_url.value_or(settings().etcher_release_badge_url),
        options_.etcher_download_base_url.value_or(settings().etcher_download_base_url),
        settings().etcher_url};
    if (response == kResponseCustom) {
        const std::string machine = options_.machine.empty() ? host_machine() : options_.machine;
        open_address(latest_etcher_address(addresses, platform(), machine));
    } else if (response == Gtk::RESPONSE_OK) {
        open_address(addresses.web_site);
    }
    dialog.hide();
}

// ---- the cache and card dialogs

Command Application::tool_command(const std::vector<std::string>& args) const {
    const fs::path program =
        options_.tool_program.empty() ? running_executable() : options_.tool_program;
    Command command{program.string()};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Takes over the ownership, so that the operation outlives the method that starts it. The
// reference returned is to the operation itself, not to its place in the list, and stays valid
// when the list grows or the entry is moved to the retired ones.
ToolOperation& Application::keep_tool_operation(std::unique_ptr<ToolOperation> operation) {
    tool_operations_.push_back(std::move(operation));
    return *tool_operations_.back();
}

// Ends the life of an operation in two steps: hidden now, destroyed later. The operation must
// still exist when this is called, because its dialog is hidden before the lookup. A second call
// in the same turn finds nothing in the list and returns.
void Application::forget_tool_operation(ToolOperation* operation) {
    operation->dialog().hide();
    const auto it = std::find_if(tool_operations_.begin(), tool_operations_.end(),
                                 [operation](const auto& kept) { return kept.get() == operation; });
    if (it == tool_operations_.end()) {
        return;
    }
    // Destroyed on the next idle turn, not here: this runs inside the
    // operation's own handlers.
    retired_tool_operations_.splice(retired_tool_operations_.end(), tool_operations_, it);
    // Returning false makes this a one-time handler. It clears the whole retired list, so
    // operations that ended in the same turn go together.
    retire_idle_ = Glib::signal_idle().connect([this] {
        retired_tool_operations_.clear();
        return false;
    });
}

// Shows the cache's figures, asks how to clean, and runs the answer as a tool command on the
// chosen build folder. Without a chosen folder nothing happens.
void Application::activate_menu_cache() {
    const auto chosen = chosen_file("build_path_chooser");
    if (!chosen) {
        return;
    }
    const fs::path build_folder = fs::absolute(*chosen);
    const fs::path cache_folder = get_cache(build_folder);
    // Captures both paths by value, because the lambda is copied into the end handler and used
    // there after this method has returned. It is called once for the question and again at the
    // end, so the user can compare the figures.
    const auto figures = [build_folder, cache_folder] {
        const CacheMeasure m = get_cache_size_and_free_space(build_folder, cache_folder);
        return std::tuple{hrs(m.size), m.entries, hrs(m.free_space)};
    };
    const auto [du, nb, df] = figures();
    auto operation = std::make_unique<ToolOperation>(
        window(), "Reclaim space by cleaning-up your cache",
        std::vector<std::pair<std::string, int>>{{"Wipe Cache (quick)", kResponseCustom},
                                                 {"Clean Cache (slow)", Gtk::RESPONSE_OK},
                                                 {"Close", Gtk::RESPONSE_CANCEL}},
        300, 100,
        fmt::format("\nQuarn Hotspot maintains <b>a cache of all downloaded files</b> and reuse "
                    "them on future runs.\n\nYou can either <b>wipe the cache completely</b> or "
                    "<b>only remove obsolete files</b>.\nObsoletes files are previous version of "
                    "ZIMs or content packs.\n\nWiping is almost instantaneous.\nCleaning takes "
                    "several minutes as it analyzes files to determine which ones should be "
                    "kept.\n\nYour cache folder is: <i>{}</i>.\n<u>Cache Disk Usage</u>: "
                    "<b>{}</b> ({} files)\n<u>Free Space</u>: <b>{}</b>\n",
                    Glib::Markup::escape_text(cache_folder.string()).raw(), du, nb, df));
    const int response = operation->ask();
    // On this return the operation was never kept, so its unique_ptr destroys it together with its
    // dialog.
    if (response != kResponseCustom && response != Gtk::RESPONSE_OK) {
        return;
    }
    const bool wipe = response == kResponseCustom;
    // Kept before it is started, since the handlers given to start find the operation in the list
    // when they forget it.
    auto& kept = keep_tool_operation(std::move(operation));
    ToolOperation* const op = &kept;
    const auto ended = [this, op, cache_folder, figures](int /*status*/) {
        // The figures say what the operation did, whatever its status.
        const auto [new_du, new_nb, new_df] = figures();
        show_message(window(), Gtk::MESSAGE_INFO, "Cache Operation Completed",
                     fmt::format("Cache folder: {}.\nCache Disk Usage: {} ({} files)\nFree "
                                 "Space: {}\n\n",
                                 cache_folder.string(), new_du, new_nb, new_df));
        // Comes last, after the message has been answered; until then the operation remains in the
        // list.
        forget_tool_operation(op);
    };
    try {
        if (wipe) {
            kept.start(
                tool_command({"cache", "--build", build_folder.string(), "--from-window", "reset"}),
                "Cancel Wiping", ended, [this, op] { forget_tool_operation(op); });
        } else {
            kept.start(tool_command({"cache", "--build", build_folder.string(), "clean"}),
                       "Cancel Cleaning...", ended, [this, op] { forget_tool_operation(op); });
        }
    } catch (const std::exception& e) {
        // An operation that could not be started is dropped here, or it would stay in the list
        // with its dialog open.
        forget_tool_operation(op);
        display_error_message("Unable to start the cache operation", e.what());
    }
}

// Reads the device from the active row of the card list; no active row gives nullopt, on which the
// callers disable or skip the writing.
std::optional<std::string> Application::chosen_card() {
    auto row = component_.widget<Gtk::ComboBox>("sd_card_combobox").get_active();
    if (!row) {
        return std::nullopt;
    }
    return std::string(
        Glib::ustring((*row)[sd_card_columns().columns.at(sd_card_info::get_device_index())]));
}

// Gives the device followed by the details the list shows, for the user to recognise the card.
// With device "sdb" and the details "32 GB", a blank and "Reader", the result is "sdb (32 GB,
// Reader)". It is plain text, so callers escape it before they put it into markup.
std::string Application::chosen_card_name() {
    auto row = component_.widget<Gtk::ComboBox>("sd_card_combobox").get_active();
    if (!row) {
        return "";
    }
    std::string named = chosen_card().value_or("");
    std::vector<std::string> details;
    // Starts at 1, so the first column is left out of the details, and ends before
    // visible_informations, so the columns behind the visible ones are not shown either.
    for (int column = 1; column < sd_card_info::visible_informations; ++column) {
        const std::string text =
            Glib::ustring((*row)[sd_card_columns().columns.at(static_cast<std::size_t>(column))]);
        if (!trim(text).empty()) {
            details.emplace_back(trim(text));
        }
    }
    if (!details.empty()) {
        named += fmt::format(" ({})", fmt::join(details, ", "));
    }
    return named;
}

std::optional<fs::path> Application::run_image_chooser() {
    Gtk::FileChooserDialog chooser(window(), "Choose the image to write",
                                   Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    chooser.add_button("_Open", Gtk::RESPONSE_ACCEPT);
    auto images = Gtk::FileFilter::create();
    images->set_name("Disk images (IMG)");
    images->add_pattern("*.img");
    chooser.add_filter(images);
    if (const auto folder = chosen_file("build_path_chooser")) {
        chooser.set_current_folder(*folder);  // where the builds leave their images
    }
    // An accepted dialog with no file name is treated like a cancelled one, so the caller never
    // gets an empty path.
    if (chooser.run() != Gtk::RESPONSE_ACCEPT || chooser.get_filename().empty()) {
        return std::nullopt;
    }
    return fs::path(chooser.get_filename());
}

// Writes an image file onto the card chosen in the form. It goes on only with a card, an image and
// the user's explicit consent; each of these missing ends it quietly, before anything has been
// started.
void Application::write_image_onto_card() {
    const auto device = chosen_card();
    if (!device) {
        return;
    }
    // choose_image_file, when set, answers in place of the file dialog.
    const auto image = choose_image_file ? choose_image_file() : run_image_chooser();
    if (!image) {
        return;
    }
    // Taken before the write starts, so the closing message names the card that was written even
    // if the list's selection has changed meanwhile.
    const std::string named = chosen_card_name();
    auto operation = std::make_unique<ToolOperation>(
        window(), "Write the Image onto the SD Card",
        std::vector<std::pair<std::string, int>>{
            {fmt::format("Write onto {}", *device), Gtk::RESPONSE_OK},
            {"Close", Gtk::RESPONSE_CANCEL}},
        300, 100,
        fmt::format("\n<b>Everything on the card {} will be erased</b>\nand replaced by "
                    "<i>{}</i>. Write it?\n\nThe card is checked after the write; keep it in "
                    "until the end.\n",
                    Glib::Markup::escape_text(named).raw(),
                    Glib::Markup::escape_text(image->filename().string()).raw()));
    // Enter chooses Close, so erasing the card takes a deliberate click.
    operation->dialog().set_default_response(Gtk::RESPONSE_CANCEL);
    if (operation->ask() != Gtk::RESPONSE_OK) {
        return;
    }
    auto& kept = keep_tool_operation(std::move(operation));
    ToolOperation* const op = &kept;
    // Holds copies of the name and the image path, because both locals are gone by the time the
    // tool ends.
    const auto ended = [this, op, named, image = *image](int status) {
        if (status == 0) {
            show_message(window(), Gtk::MESSAGE_INFO, "SD Card Written",
                         fmt::format("{} was written onto {} and validated.\n\nThe card is "
                                     "ready for the Raspberry Pi.",
                                     image.filename().string(), named));
        } else {
            // The reason is drawn from the tool's output, which belongs to the operation, so it
            // must be read before the operation is forgotten.
            const std::string reason = tool_failure_reason(op->output());
            show_message(window(), Gtk::MESSAGE_ERROR, "SD Card Writing Failed",
                         fmt::format("{} was not written onto {}.\n\n{}Put the card in again "
                                     "(or take another one) and write the image again.",
                                     image.filename().string(), named,
                                     reason.empty() ? "" : "Reason: " + reason + "\n\n"));
        }
        forget_tool_operation(op);
    };
    try {
        // The dialog above was the question: the tool asks nothing more.
        kept.start(tool_command({"write", "--yes", image->string(), *device}), "Cancel Writing",
                   ended, [this, op] { forget_tool_operation(op); });
    } catch (const std::exception& e) {
        forget_tool_operation(op);
        display_error_message("Unable to start the card writer", e.what());
    }
}

// Wipes the card after a question that names it. The list of cards is refreshed when the user
// declines and when the tool has ended, but not when the wipe is cancelled or cannot be started.
void Application::activate_sd_clean() {
    const auto device = get_sd_card();
    if (!device) {
        return;
    }
    // The card as the list shows it: its device, size and model, so that
    // the user knows which disk is about to be erased.
    const std::string named = chosen_card_name();
    auto operation = std::make_unique<ToolOperation>(
        window(), "Wipe your SD-card clean before for installation",
        std::vector<std::pair<std::string, int>>{
            {fmt::format("Wipe {}", *device), Gtk::RESPONSE_OK}, {"Close", Gtk::RESPONSE_CANCEL}},
        300, 100,
        fmt::format("\n<b>Everything on the card {} will be erased:</b>\nevery file and "
                    "partition on it is lost. Erase it?\n",
                    Glib::Markup::escape_text(named).raw()) +
            "\nFor Quarn Hotspot to work properly,\nyou need your SD-card to be cleaned before "
            "starting,\nhence having just a single FAT-like partition.\n\nThis process you only "
            "take a few minutes.\nIf this does not end within 10mn,\ncancel-it and try clean your "
            "SD-card using a different tool.\n\n");
    // Enter must not erase a card: Close is the default answer.
    operation->dialog().set_default_response(Gtk::RESPONSE_CANCEL);
    if (operation->ask() != Gtk::RESPONSE_OK) {
        // Destroys the declined dialog now instead of at the return, so it is gone before the list
        // is refreshed.
        operation.reset();
        sd_card_refresh_button_clicked();
        return;
    }
    auto& kept = keep_tool_operation(std::move(operation));
    ToolOperation* const op = &kept;
    // Only a reference here, but the end handler captures it by value and so owns a string of its
    // own, which it needs after device has gone out of scope.
    const std::string& card = *device;
    try {
        kept.start(
            tool_command({"wipe", "--from-window", "--yes", "--sdcard", card}), "Cancel Wiping",
            [this, op, card](int status) {
                // The tool ends with the writer's status; a tool killed by a
                // signal never stored one.
                const int result = status >= 0 ? status : -1;
                if (result == 0) {
                    show_message(window(), Gtk::MESSAGE_INFO, "SD-card Cleaning Completed",
                                 fmt::format("Your SD-card ({}) has been wiped.\n\nYou now need "
                                             "to unplug then replug your device.\nOnce done, come "
                                             "back and hit the refresh button.",
                                             card));
                } else {
                    const std::string reason = tool_failure_reason(op->output());
                    show_message(window(), Gtk::MESSAGE_INFO, "SD-card Cleaning Failed",
                                 "You SD-card HAS NOT been wiped.\n\n" +
                                     (reason.empty() ? std::string()
                                                     : fmt::format("Reason: {}\n\n", reason)) +
                                     "Please use a different tool to clean it.");
                }
                forget_tool_operation(op);
                // Runs after a failed wipe as well as after a successful one, since a tool that
                // stopped halfway may have changed the card too.
                sd_card_refresh_button_clicked();
            },
            [this, op] { forget_tool_operation(op); });
    } catch (const std::exception& e) {
        forget_tool_operation(op);
        display_error_message("Unable to start the SD-card wipe", e.what());
    }
}

}  // namespace hotspot::gui
