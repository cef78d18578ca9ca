#pragma once

#include <gtkmm.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "content/catalog.hpp"
#include "content/content_choice.hpp"
#include "gui/component.hpp"
#include "gui/gui_logger.hpp"
#include "gui/language_names.hpp"
#include "gui/tool_operation.hpp"
#include "host/mount_way.hpp"
#include "host/sd_card/sd_card_info.hpp"
#include "pipeline/build_options.hpp"
#include "pipeline/installation.hpp"
#include "pipeline/user_inputs.hpp"
#include "util/cancel.hpp"
#include "util/logger.hpp"
#include "util/preferences.hpp"
#include "util/temp_file.hpp"

namespace hotspot::gui {

// The columns of the package store, one row per catalog package.
struct ZimColumns : Gtk::TreeModelColumnRecord {
    Gtk::TreeModelColumn<Glib::ustring> key;          // 0: the package id
    Gtk::TreeModelColumn<Glib::ustring> name;         // 1: sorted on
    Gtk::TreeModelColumn<Glib::ustring> url;          // 2
    Gtk::TreeModelColumn<Glib::ustring> description;  // 3: "none" when absent
    Gtk::TreeModelColumn<Glib::ustring> human_size;   // 4: 1024-based
    Gtk::TreeModelColumn<std::shared_ptr<const std::set<std::string>>> languages;  // 5
    Gtk::TreeModelColumn<Glib::ustring> type;                                      // 6
    Gtk::TreeModelColumn<Glib::ustring> version;                                   // 7
    Gtk::TreeModelColumn<bool> chosen;                                             // 8
    Gtk::TreeModelColumn<Glib::ustring> size;    // 9: bytes, in decimal
    Gtk::TreeModelColumn<bool> language_passes;  // 10
    Gtk::TreeModelColumn<Gdk::RGBA> colour;      // 11: of the description cell

    ZimColumns();
};
const ZimColumns& zim_columns();

// One text column per column of the host's SD-card list.
struct SdCardColumns : Gtk::TreeModelColumnRecord {
    std::vector<Gtk::TreeModelColumn<Glib::ustring>> columns;
    SdCardColumns();
};
const SdCardColumns& sd_card_columns();

// What the form check hands the build once every check passed.
struct BuildParameters {
    std::string project_name;
    std::string timezone;
    std::string wifi_country;  // as typed; empty: the time zone's country
    std::string language;
    std::optional<std::string> wifi_pwd;  // none: an open network
    std::optional<std::vector<std::string>> kalite;
    std::optional<std::vector<std::string>> wikifundi;
    bool aflatoun = false;
    bool edupi = false;
    std::optional<std::string> edupi_resources;
    bool nomad = false;
    bool mathews = false;
    bool africatik = false;
    std::vector<std::string> zim_install;
    std::int64_t output_size = 0;  // emulator-adjusted
    std::optional<std::string> sd_card;
    std::optional<std::string> logo;
    std::optional<std::string> favicon;
    std::optional<std::string> css;
    std::filesystem::path build_dir;
    AdminAccount admin_account;
    std::uint64_t final_size = 0;
};

// What the free space shows while no SD card is chosen on the card page.
inline constexpr const char* kNoTargetText = "choose an SD card first";

// What the card check says when the list holds no card, and when none of
// its cards is chosen.
inline constexpr const char* kNoCardFoundText =
    "No SD card was found. Insert one and press the refresh button beside the list, or choose "
    "\u201cMake an image file\u201d to write the card later.";
inline constexpr const char* kNoCardChosenText = "Choose the SD card to write to in the list.";

// How an Application is made: the interface description and what the
// window's tests replace.
struct ApplicationOptions {
    std::filesystem::path ui_file;
    // Start the catalog fetch at the end of the construction.
    bool fetch_catalogs = true;
    // Where the language names of the catalogs come from.
    std::filesystem::path language_table = default_language_table();
    // The host's removable disks; the platform's query when unset.
    std::function<std::vector<sd_card_info::DeviceRecord>()> sd_card_query;
    // The program whose cache and wipe tools the cache and card dialogs run
    // as their child; the running executable when empty.
    std::filesystem::path tool_program;
    // The Etcher release badge and download base addresses; the settings'
    // when unset.
    std::optional<std::string> etcher_release_badge_url;
    std::optional<std::string> etcher_download_base_url;
    // The machine name that picks Etcher's release file; the host's when empty.
    std::string machine;
    // How builds reach the image on Linux; decided from the host when unset
    // (see decide_mount_way).
    std::optional<LinuxMountWay> mount_way;
    // Opens an address in a browser and says why it could not (empty: it
    // opened); the desktop's default browser when unset.
    std::function<std::string(const std::string&)> browser;
};

// The window: the form, its checks, the content chooser and the
// configuration file. Everything here runs on the interface thread, except
// the start-up catalog fetch.
class Application {
  public:
    // Throws when the description cannot be loaded.
    explicit Application(ApplicationOptions options);
    // Waits for the catalog fetch.
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Component& component() { return component_; }
    Gtk::Window& window() { return component_.widget<Gtk::Window>("window"); }

    // ---- the form
    void reset_config();
    // The free space left on the output, -1 when unknown; also marks.
    double update_free_space();
    void sd_card_refresh_button_clicked();
    std::optional<std::string> get_sd_card();
    std::int64_t get_output_size();
    std::optional<std::string> get_edupi_resources();
    // The file of a chooser button, or the one the code set into it (a
    // button reports a file set by the code only once the main loop ran).
    std::optional<std::string> chosen_file(const std::string& chooser_id);
    void set_chosen_file(const std::string& chooser_id, const std::string& file);
    std::array<std::pair<std::string, Gtk::CheckButton*>, 3> iter_kalite_check_button();
    std::array<std::pair<std::string, Gtk::CheckButton*>, 3> iter_wikifundi_check_button();
    // The form check of the start button: every mark set, and the build's
    // parameters when every check passed.
    std::optional<BuildParameters> check_form();
    void run_installation_button_clicked();
    // Clears the mark (and hides the rules) of every marked field that is
    // now valid; a field is marked anew only by the next form check.
    void clear_mended_marks();
    // Test seam: replaces the connection and catalog checks and the build
    // once the form check passed.
    std::function<void(const BuildParameters&)> on_build_requested;

    // ---- the run window (application_run.cpp)
    // Swaps the form for the run window and runs the build on a worker thread.
    void start_build(const BuildParameters& parameters);
    // What the build gets from the form's parameters.
    InstallationArgs installation_args(const BuildParameters& parameters);
    // Whether this machine has what the build of `parameters` needs (the
    // kernel, the programs, the way to the data partition); otherwise one
    // error message lists every missing item with how to get it.
    bool ensure_build_needs(const BuildParameters& parameters);
    void installation_done(const std::exception_ptr& error);
    void reset_run_window();
    void run_text_view_scroll_down();
    // Stops the build (emulator, writer) and the main loop.
    void cancel_run();
    void run_quit_button_clicked();
    void run_abort_button_clicked();
    void run_new_install_button_clicked();
    void run_copy_log_to_clipboard_button_clicked();
    bool build_running() const { return build_running_; }
    LinuxMountWay mount_way() const { return mount_way_; }
    Logger& logger() { return *logger_; }
    CancelEvent& cancel_event() { return cancel_event_; }
    // Test seam: adjusts a build's arguments before it starts (a stand-in
    // guest, shorter pauses).
    std::function<void(InstallationArgs&)> adjust_build;
    // ---- end of the run window

    // ---- the menus' tools (application_tools.cpp)
    void activate_menu_about();
    void activate_menu_help();
    // The proxy dialog: its entries from the proxy settings and back.
    void set_proxies_entries();
    ProxyMap get_proxies_entries();
    void test_proxies_button_clicked();
    void save_proxies_button_clicked();
    void reset_proxies_button_clicked();
    void activate_menu_imdisk();
    // The writer dialog: the program's own writer (the `write` tool, run as
    // a child onto the card chosen in the form's list), then Etcher.
    void activate_menu_etcher();
    void write_image_onto_card();
    // Test seam: the image the writer writes; a file chooser when unset.
    std::function<std::optional<std::filesystem::path>()> choose_image_file;
    void activate_menu_cache();
    void activate_sd_clean();
    // The cache and card dialogs whose operation still runs, oldest first.
    const std::list<std::unique_ptr<ToolOperation>>& tool_operations() const {
        return tool_operations_;
    }
    // Opens an address in the user's web browser (tests record it instead).
    std::function<void(const std::string&)> open_address = [this](const std::string& address) {
        open_in_browser(address);
    };
    // ---- end of the menus' tools

    // ---- the catalogs and the content chooser
    bool download_catalogs();
    // Whether the addresses a build reads first (the catalog, and the content
    // list or the base image) answer; otherwise says which and what to do.
    bool ensure_connection();
    bool ensure_catalogs();
    void build_zim_store();
    bool catalogs_present() const { return catalogs_.has_value(); }
    bool zim_store_built() const { return zim_store_built_; }
    void zim_language_selection_changed();
    void available_zim_clicked(const Gtk::TreeModel::Path& path);
    void choosen_zim_clicked(const Gtk::TreeModel::Path& path);
    bool zim_filter_func(const Gtk::TreeModel::const_iterator& row) const;
    bool choosen_zim_filter_func(const Gtk::TreeModel::const_iterator& row) const;
    void zim_choose_content_button_clicked();
    void zim_done_button_clicked();
    // The ids of the chosen packages, in the store's order.
    std::vector<std::string> chosen_zims();
    // Sets the chosen flag of a package row and updates the free space.
    void set_zim_chosen(const Gtk::TreeModel::iterator& row, bool chosen);

    // ---- the configuration file
    // Ordered: the file lists its keys in the form's order.
    nlohmann::ordered_json get_config();
    void set_config(const nlohmann::json& config);
    void activate_menu_config(bool for_save);
    // What the file dialog's OK leads to: each shows its own error message
    // and answers whether it succeeded.
    bool save_config_to(std::filesystem::path file);
    bool load_config_from(const std::filesystem::path& file);

    // Test seam: the catalogs, as if fetched (the start-up fetch must not run).
    void set_catalogs(Catalogs catalogs) { catalogs_ = std::move(catalogs); }
    // ---- the content source (application_mirror.cpp)
    // The mirror builds take their content from; empty: the content server.
    std::string content_mirror() const;
    // Checks a folder (or takes an address), keeps it in the preferences and
    // uses it; an empty text goes back to the content server. Says why when
    // it refuses.
    bool choose_content_mirror(const std::string& mirror);
    void activate_menu_mirror();
    // Test seam: the addresses the connection check tries (the catalog's and
    // the content list's).
    std::optional<std::pair<std::string, std::string>> connection_test_urls;

  private:
    void connect_signals();
    bool apply_content_mirror(const std::string& mirror);
    void show_content_source();
    // What the connection check tries: what each is, and its address.
    std::vector<std::pair<std::string, std::string>> content_addresses();
    // Empties the package store and lets its views go: the catalogs changed.
    void clear_zim_store();
    std::string content_mirror_;
    bool chooser_signals_connected_ = false;
    sigc::connection language_selection_;
    void connect_run_signals();
    // Cancels a running build and waits for its thread, which puts back
    // what it changed on the host as it unwinds.
    void stop_build();
    enum class CatalogState { downloading, missing, present };
    void show_catalog_state(CatalogState state);
    // The chooser button: its own label, how many packages are chosen, and
    // whether the catalogs are there.
    void show_chooser_label();
    CatalogState catalog_state_ = CatalogState::present;
    std::size_t chosen_package_count_ = 0;
    // ---- the menus' tools (application_tools.cpp)
    void connect_tool_signals();
    // The proxy dialog, its signals connected at the first use (it is one of
    // the windows made after the first frame).
    Gtk::Dialog& proxies_dialog();
    // Says in an error message when no browser opens the address.
    void open_in_browser(const std::string& address);
    // Hands the address to the desktop's browser; why it failed, or empty.
    std::string show_in_browser(const std::string& address);
    // The card chosen in the list, whatever output page is shown, and its
    // name as the list shows it (device, size, model).
    std::optional<std::string> chosen_card();
    std::string chosen_card_name();
    std::optional<std::filesystem::path> run_image_chooser();
    // A modal message over `parent` with one OK button, destroyed when answered.
    void show_message(Gtk::Window& parent, Gtk::MessageType type, const std::string& title,
                      const std::string& text);
    // The console tool's command line of the program the dialogs run.
    Command tool_command(const std::vector<std::string>& args) const;
    // Keeps the dialog while its operation runs; forgotten once it ended.
    ToolOperation& keep_tool_operation(std::unique_ptr<ToolOperation> operation);
    void forget_tool_operation(ToolOperation* operation);
    bool proxies_connected_ = false;
    std::list<std::unique_ptr<ToolOperation>> tool_operations_;
    // Ended ones, destroyed on the next idle turn: they end inside their own
    // handlers.
    std::list<std::unique_ptr<ToolOperation>> retired_tool_operations_;
    ScopedConnection retire_idle_;
    // ---- end of the menus' tools
    // Sets each package's colour by whether it fits in `free_space`.
    void colour_packages(double free_space);
    // The run window, the chooser and the dialogs: made after the main
    // window's first frame, or at the first use of one of them.
    void load_secondary_windows();
    void set_up_models();
    void set_up_chooser_views();
    void append_content_sizes();
    void on_sdcard_selection_change();
    // ---- the inputs' marks (application_marks.cpp)
    struct InputMark {
        const char* label;
        const char* revealer;  // the rules shown while refused; none for a choice
        bool valid;
    };
    static std::vector<InputMark> input_marks(const UserInputsCheck& verdict);
    // The typed and chosen inputs of the form into `p`.
    void read_user_inputs(BuildParameters& p);
    static UserInputsCheck check_read_inputs(const BuildParameters& p);
    void connect_mark_clearing();
    // The row of the smallest image size that takes the master image and
    // the content chosen now; the largest when none does.
    int smallest_fitting_size_row();
    void changed_build_path();
    // Shows the chosen time zone's country in the empty WiFi country entry.
    void show_time_zone_country();
    void wait_for_catalog_fetch();
    ContentChoice form_content_choice();
    void refresh_sd_card_list();
    // UDisks2 when it answers (or NO_UDISKS says otherwise); without it, root
    // mode when this process is root, as `cli --root`. The form says which,
    // and what is needed when neither can be had.
    void decide_mount_way();
    // The folders that receive branding files decoded from a configuration.
    std::filesystem::path new_branding_folder();

    ApplicationOptions options_;
    Component component_;
    CancelEvent cancel_event_;
    std::unique_ptr<Logger> logger_;
    std::optional<Catalogs> catalogs_;
    std::thread catalog_thread_;
    // The fetch thread's end, told to the interface thread.
    Glib::Dispatcher catalog_fetched_;
    std::string catalog_button_label_;
    LanguageNames language_names_;
    Glib::RefPtr<Gtk::ListStore> sd_card_list_store_;
    Glib::RefPtr<Gtk::ListStore> zim_list_store_;
    Glib::RefPtr<Gtk::ListStore> zim_language_list_store_;
    Glib::RefPtr<Gtk::TreeModelFilter> zim_filter_;
    Glib::RefPtr<Gtk::TreeModelFilter> choosen_zim_filter_;
    bool zim_store_built_ = false;
    bool secondary_loaded_ = false;
    std::size_t next_secondary_ = 0;  // the next secondary window to load
    struct PackageColour {
        double size;
        bool invalid;
    };
    std::vector<PackageColour> package_colours_;  // in the store's order
    sigc::connection secondary_idle_;
    std::map<std::string, std::string> chosen_files_;
    // The description's text of the card check: a card not laid out as the
    // build expects.
    std::string card_layout_text_;
    TempFolders branding_folders_;  // branding files decoded from a configuration
    std::thread build_thread_;
    std::atomic<bool> build_running_{false};
    LinuxMountWay mount_way_ = LinuxMountWay::udisks;
};

// The content mirror kept in the preferences (empty: none), and the key
// that keeps it set into or taken out of `prefs`.
std::string saved_content_mirror();
void keep_content_mirror(Preferences& prefs, const std::string& mirror);

// The window's entry point: with no argument the program opens the window
// and runs until it is closed. Returns the exit status.
int window_main(const std::string& program);

}  // namespace hotspot::gui
