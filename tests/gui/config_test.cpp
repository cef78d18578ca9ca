// The File menu's configuration file: the form written out and read back,
// the reader's tolerance of other files, the two failures, the file dialogs,
// and the console tool reading what the window wrote.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/app_fixture.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using gui::Application;
using nlohmann::json;
using nlohmann::ordered_json;

// One catalog package in the catalog's YAML form.
std::string package_yaml(const std::string& id) {
    // The id serves as key, name, id, langid and end of the URL, so a test can look a package up
    // by one word in the window, the file and the tool's options. The two leading spaces nest the
    // block under the "all:" line that catalog_yaml writes first.
    return "  " + id + ":\n    name: " + id + "\n    description: d\n    version: '2024-01'\n" +
           "    language: eng\n    id: " + id + "\n    url: http://127.0.0.1:9/" + id +
           "\n    sha256sum: " + std::string(64, 'a') + "\n    type: zim\n    langid: " + id +
           "\n    size: 12000000\n";
}

// The same catalog for the window and, served, for the console tool. The
// window lists the packages by name, in this order.
std::string catalog_yaml() {
    // The package blocks are indented by two spaces, so this unindented key has to come first for
    // them to parse as its members.
    std::string yaml = "all:\n";
    for (const char* id : {"alpha", "bravo", "charlie", "delta", "echo"}) {
        yaml += package_yaml(id);
    }
    return yaml;
}

// The working folder moved into a scratch folder for one test, so that the
// relative paths the file holds are short and the same for every program run
// from here.
class ScopedWorkingFolder {
  public:
    // The initialiser runs before the body, so previous_ holds the old folder and not the one
    // being entered.
    explicit ScopedWorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    // The old folder must still exist here, since this form of current_path throws on failure and
    // a destructor may not let an exception out.
    ~ScopedWorkingFolder() { fs::current_path(previous_); }
    // A copy would go back to the old folder when it ends, while the first object still counts on
    // the new one.
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

  private:
    fs::path previous_;
};

// Every choice of the form; what `fill` leaves unset stays as reset.
struct Form {
    // These initial values are written into the widgets by fill whether or not a test changes
    // them. Only the optional fields and the branding map can be left out entirely.
    std::string name = "Quarn";
    std::string language = "en";
    std::string timezone = "UTC";
    std::string wifi_country;                  // as typed
    std::optional<std::string> wifi_password;  // none: an open network
    std::string login = "admin";
    std::string password = "gate-lock-tune";
    std::optional<fs::path> build_dir;
    // The row in the size list, not a number of gigabytes: the cases below have row 2 written as
    // "64 GB" and row 5 as "256 GB".
    int size_index = 0;
    std::vector<std::string> zims, kalite, wikifundi;
    bool aflatoun = false, edupi = false, nomad = false, mathews = false, africatik = false;
    // The URL and the file below are two ways to give the same thing. Both end up under the single
    // key "edupi_resources", so each test form sets just one of them.
    std::string resources_url;
    std::optional<fs::path> resources_file;
    // The keys do double duty: they are the member names under "branding" in the file, and with
    // "_chooser" added they name the widgets.
    std::map<std::string, fs::path> branding;  // "logo", "favicon", "css"
};

// Selects the row whose first column holds `text`. Adding the column to a fresh record gives it
// index 0, which is how the list can be read without knowing its own column record. The model's
// first column must therefore hold strings.
void select_text(Gtk::ComboBox& combo, const std::string& text) {
    Gtk::TreeModelColumn<Glib::ustring> column;
    Gtk::TreeModelColumnRecord record;
    record.add(column);
    for (const auto& row : combo.get_model()->children()) {
        if (Glib::ustring(row[column]).raw() == text) {
            combo.set_active(row);
            return;
        }
    }
    // This failure is not fatal: the test is marked as failed, but the caller goes on with the
    // selection the list had before.
    ADD_FAILURE() << "no row " << text;
}

// Fills the form as a user would, widget by widget.
void fill(Application& app, const Form& form) {
    // The reset has to come first. The steps below skip unset optional fields and only ever add
    // packages, so without it the choices of an earlier form would leak into this one.
    app.reset_config();
    w<Gtk::Entry>(app, "project_name_entry").set_text(form.name);
    select_text(w<Gtk::ComboBox>(app, "language_combobox"), form.language);
    select_text(w<Gtk::ComboBox>(app, "timezone_combobox"), form.timezone);
    w<Gtk::Entry>(app, "wifi_country_entry").set_text(form.wifi_country);
    // The switch works the other way round from its name: on means an open network, so it is
    // active exactly when the form has no password.
    w<Gtk::Switch>(app, "wifi_password_switch").set_active(!form.wifi_password);
    // With an open network the entry keeps the text the reset put there, and the round trip test
    // checks for that text afterwards.
    if (form.wifi_password) {
        w<Gtk::Entry>(app, "wifi_password_entry").set_text(*form.wifi_password);
    }
    w<Gtk::Entry>(app, "admin_account_login_entry").set_text(form.login);
    w<Gtk::Entry>(app, "admin_account_pwd_entry").set_text(form.password);
    if (form.build_dir) {
        w<Gtk::FileChooserButton>(app, "build_path_chooser").set_filename(form.build_dir->string());
    }
    w<Gtk::ComboBox>(app, "size_combobox").set_active(form.size_index);
    // Packages are chosen through the application instead of by writing to the row. Ids that the
    // form names but the store lacks are passed over silently.
    auto store = app.component().object<Gtk::ListStore>("zim_list_store");
    for (const auto& row : store->children()) {
        const std::string id = Glib::ustring(row[gui::zim_columns().key]).raw();
        if (std::find(form.zims.begin(), form.zims.end(), id) != form.zims.end()) {
            app.set_zim_chosen(row, true);
        }
    }
    // Unlike the packages, each button is set both on and off, so the result does not depend on
    // its earlier state.
    for (const auto& [code, button] : app.iter_kalite_check_button()) {
        button->set_active(std::find(form.kalite.begin(), form.kalite.end(), code) !=
                           form.kalite.end());
    }
    for (const auto& [code, button] : app.iter_wikifundi_check_button()) {
        button->set_active(std::find(form.wikifundi.begin(), form.wikifundi.end(), code) !=
                           form.wikifundi.end());
    }
    w<Gtk::Switch>(app, "aflatoun_switch").set_active(form.aflatoun);
    w<Gtk::Switch>(app, "edupi_switch").set_active(form.edupi);
    w<Gtk::Switch>(app, "nomad_switch").set_active(form.nomad);
    w<Gtk::Switch>(app, "mathews_switch").set_active(form.mathews);
    w<Gtk::Switch>(app, "africatik_switch").set_active(form.africatik);
    w<Gtk::Entry>(app, "edupi_resources_url_entry").set_text(form.resources_url);
    // The chooser is touched only when there is a file, because an optional without a value may
    // not be dereferenced.
    if (form.resources_file) {
        w<Gtk::FileChooserButton>(app, "edupi_resources_chooser")
            .set_filename(form.resources_file->string());
    }
    for (const auto& [key, file] : form.branding) {
        w<Gtk::FileChooserButton>(app, key + "_chooser").set_filename(file.string());
    }
}

// Reads in binary mode, so that files can be compared byte for byte, including zero bytes. A file
// that cannot be opened gives an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The window over the test catalog, its package list built, error messages
// recorded, in a scratch working folder that holds a few branding and
// resources files.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The members are built before SetUp runs, so the working folder is already the scratch
        // folder when the application is made below.
        fs::create_directory(scratch_.path() / "build");
        // The length is given because the text contains a zero byte, at which a plain literal
        // would be cut off. The 15 bytes are eight of signature, the zero, 0xff and the five of "
        // logo". The last two kinds of byte also show that the file's Base64 carries data that is
        // not text.
        scratch_.write("logo.png", std::string("\x89PNG\r\n\x1a\n\0\xff logo", 15));
        scratch_.write("favicon.ico", "icon bytes");
        scratch_.write("style.css", "body { color: red; }\n");
        scratch_.write("resources.zip", "PK fake resources");
        app_ = make_application();
        // The window gets its catalog from this text directly, while the console fixture serves
        // the same text over HTTP. Both sides thus know the same five packages.
        std::istringstream yaml(catalog_yaml());
        const Catalogs catalogs = {load_catalog(yaml)};
        // The size of a chosen package is looked up in the process's catalogs.
        process_catalogs_.emplace(catalogs);
        app_->set_catalogs(catalogs);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a window
        // without its package list.
        ASSERT_TRUE(app_->ensure_catalogs());
    }

    // The form as the window writes it, through its own parser: what a
    // reader of the file sees.
    json written() { return json::parse(app_->get_config().dump()); }

    // Declared first and so destroyed last: the recorder outlives the application whose messages
    // it collects.
    ErrorMessages errors_;
    ScratchFolder scratch_;
    // Must stay below scratch_, whose path it needs when built. Members end in reverse order, so
    // the application goes first, then the working folder is restored, and only then does the
    // scratch folder end.
    ScopedWorkingFolder here_{scratch_.path()};
    std::optional<ScopedCatalogs> process_catalogs_;
    std::unique_ptr<Application> app_;
};

// A form with every field away from its reset value, and the same form
// with other choices for the fields that have alternatives.
std::vector<std::pair<Form, json>> round_trip_cases(const fs::path& scratch) {
    Form full;
    full.name = "Biblio";
    full.language = "fr";
    full.timezone = "Africa/Dakar";
    full.wifi_country = "gm";  // not the time zone's; saved upper-cased
    full.wifi_password = "swordfish-42";
    full.login = "boss";
    full.password = "hunter-2222";
    // Given as an absolute path but expected as "build" in the file: paths are written relative to
    // the working folder, which is the scratch folder here. The same goes for "resources.zip".
    full.build_dir = scratch / "build";
    full.size_index = 2;
    full.zims = {"bravo", "charlie", "echo"};
    full.kalite = {"fr", "es"};
    full.wikifundi = {"en"};
    full.aflatoun = full.edupi = full.africatik = true;
    full.resources_file = scratch / "resources.zip";
    full.branding = {{"logo", scratch / "logo.png"},
                     {"favicon", scratch / "favicon.ico"},
                     {"css", scratch / "style.css"}};
    // A braced list becomes a JSON object only if every element is a pair that starts with a
    // string. So {"fr", "es"} is an array of two strings, while the lists of pairs around it are
    // objects.
    const json full_file = {
        {"project_name", "Biblio"},
        {"language", "fr"},
        {"timezone", "Africa/Dakar"},
        {"wifi_country", "GM"},
        {"wifi_password", "swordfish-42"},
        {"admin_account", {{"login", "boss"}, {"password", "hunter-2222"}}},
        {"build_dir", "build"},
        {"size", "64 GB"},
        {"content",
         {{"zims", {"bravo", "charlie", "echo"}},
          {"kalite", {"fr", "es"}},
          {"wikifundi", {"en"}},
          {"aflatoun", true},
          {"edupi", true},
          {"edupi_resources", "resources.zip"},
          {"nomad", false},
          {"mathews", false},
          {"africatik", true}}},
        {"branding",
         {{"logo", {{"fname", "logo.png"}, {"data", "iVBORw0KGgoA/yBsb2dv"}}},
          {"favicon", {{"fname", "favicon.ico"}, {"data", "aWNvbiBieXRlcw=="}}},
          {"css", {{"fname", "style.css"}, {"data", "Ym9keSB7IGNvbG9yOiByZWQ7IH0K"}}}}}};

    Form other;
    // This form turns the choices round: the flags that were off are on and the others off, a URL
    // stands in for the resources file, and there is no password, build folder or branding.
    other.nomad = other.mathews = true;
    other.size_index = 5;
    other.zims = {"alpha"};
    other.resources_url = "http://127.0.0.1:9/resources.zip";
    // What is not chosen is still written: null for the password and the build folder, and empty
    // containers for lists and branding. Those are spelled json::array() and json::object()
    // because bare braces would not give an empty array.
    const json other_file = {
        {"project_name", "Quarn"},
        {"language", "en"},
        {"timezone", "UTC"},
        {"wifi_country", ""},
        {"wifi_password", nullptr},
        {"admin_account", {{"login", "admin"}, {"password", "gate-lock-tune"}}},
        {"build_dir", nullptr},
        {"size", "256 GB"},
        {"content",
         {{"zims", {"alpha"}},
          {"kalite", json::array()},
          {"wikifundi", json::array()},
          {"aflatoun", false},
          {"edupi", false},
          {"edupi_resources", "http://127.0.0.1:9/resources.zip"},
          {"nomad", true},
          {"mathews", true},
          {"africatik", false}}},
        {"branding", json::object()}};
    return {{full, full_file}, {other, other_file}};
}

// Takes each form from widgets to file and back to widgets. The expected JSON is checked before
// saving as well, so a mistake in writing is not hidden by the same mistake in reading.
TEST_F(ConfigFile, FormRoundTripsThroughAFile) {
    for (const auto& [form, expected] : round_trip_cases(scratch_.path())) {
        fill(*app_, form);
        ASSERT_EQ(written(), expected);

        // The path is passed without an extension, and the next line reads "saved.json": saving
        // adds the ending.
        ASSERT_TRUE(app_->save_config_to(scratch_.path() / "saved"));
        const std::string text = read_file(scratch_.path() / "saved.json");
        // Indented by four, the keys in the form's order, ASCII only.
        EXPECT_TRUE(text.starts_with("{\n    \"project_name\": ")) << text;
        const std::vector<std::string> order = {
            "\"project_name\"",  "\"language\"",      "\"timezone\"",  "\"wifi_country\"",
            "\"wifi_password\"", "\"admin_account\"", "\"build_dir\"", "\"size\"",
            "\"content\"",       "\"branding\""};
        // Comparing neighbours is enough to prove the whole order. The quotes are part of the
        // searched text, so a key is not found inside a longer one. The order has to be checked in
        // the text, since the default json type sorts its keys when parsing.
        for (std::size_t i = 1; i < order.size(); ++i) {
            EXPECT_LT(text.find(order[i - 1]), text.find(order[i])) << order[i] << "\n" << text;
        }
        // The cast matters where char is signed: a byte such as 0x89 would be negative there and
        // pass as smaller than 0x80.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

        // Without this reset and the check that the form really changed, a load that did nothing
        // would pass the comparison after it.
        app_->reset_config();
        ASSERT_NE(written(), expected);
        ASSERT_TRUE(app_->load_config_from(scratch_.path() / "saved.json"));
        EXPECT_EQ(written(), expected);
        // An open network is saved as null, so the file cannot bring a password back. For the
        // second form the entry therefore holds the reset text.
        EXPECT_EQ(w<Gtk::Entry>(*app_, "wifi_password_entry").get_text(),
                  form.wifi_password.value_or("amber-lantern-go"));
        // The branding files come back as copies in a temporary folder.
        for (const auto& [key, original] : form.branding) {
            // The same file name, another folder and equal bytes together show that the chooser
            // points to a file decoded from the JSON and not to the one first picked.
            const fs::path copy = w<Gtk::FileChooserButton>(*app_, key + "_chooser").get_filename();
            EXPECT_EQ(copy.filename(), original.filename());
            EXPECT_NE(copy.parent_path(), original.parent_path());
            EXPECT_EQ(read_file(copy), read_file(original)) << key;
        }
        EXPECT_TRUE(errors_.shown.empty());
    }
}

TEST_F(ConfigFile, ReaderTakesWhatItCanAndLeavesTheRestAsReset) {
    struct Case {
        std::string what;
        json config;
        // Fields of the written form after loading; the others stay as reset.
        json expected;
        // Checked apart from the JSON, because an open network is written as null even when the
        // entry holds a password. The two wifi cases that end open rely on this to show that the
        // password was read.
        std::string wifi_entry = "amber-lantern-go";
    };
    // A bare number counts as bytes: 17 is far below one gigabyte and lands on the smallest card,
    // 16 GB, while 100000000000 is 100 GB and goes up to 128 GB. For text the fraction is dropped
    // before rounding, so "32.9 GB" still fits the 32 GB card. Flags follow truthiness: the
    // non-empty text "no" turns one on, 0 and null leave it off.
    const std::vector<Case> cases = {
        {"sizes round up to a card size", {{"size", 17}}, {{"size", "16 GB"}}},
        {"too large for every card", {{"size", "300GB"}}, {{"size", "256 GB"}}},
        {"whole gigabytes only", {{"size", "32.9 GB"}}, {{"size", "32 GB"}}},
        {"a number of bytes", {{"size", 100000000000LL}}, {{"size", "128 GB"}}},
        {"an unreadable size", {{"size", "lots"}}, {{"size", "16 GB"}}},
        {"unknown language and time zone",
         {{"language", "de"}, {"timezone", "Mars/Olympus"}, {"project_name", nullptr}},
         {{"language", "en"}, {"project_name", "Quarn"}}},
        {"a country in lower case comes back upper-cased",
         {{"wifi_country", "fr"}},
         {{"wifi_country", "FR"}}},
        {"protected false: an open network, the password still filled",
         {{"wifi", {{"protected", false}, {"password", "swordfish-42"}}}},
         {{"wifi_password", nullptr}},
         "swordfish-42"},
        {"a password without protected: the switch stays on",
         {{"wifi", {{"password", "swordfish-42"}}}},
         {{"wifi_password", nullptr}},
         "swordfish-42"},
        {"a wifi_password closes the network",
         {{"wifi", {{"protected", false}}}, {"wifi_password", "other-pass-1"}},
         {{"wifi_password", "other-pass-1"}},
         "other-pass-1"},
        {"each account field on its own",
         {{"admin_account", {{"login", "boss"}, {"password", nullptr}}}},
         {{"admin_account", {{"login", "boss"}, {"password", "gate-lock-tune"}}}}},
        {"unknown package ids match nothing",
         {{"content", {{"zims", {"nope", "delta", "alpha"}}}}},
         {{"content/zims", {"alpha", "delta"}}}},
        {"flags count by their truth",
         {{"content",
           {{"nomad", "no"},
            {"mathews", 0},
            {"africatik", 1},
            {"edupi", nullptr},
            {"kalite", {"es", "de"}},
            {"wikifundi", "fr"}}}},
         {{"content/nomad", true},
          {"content/mathews", false},
          {"content/africatik", true},
          {"content/edupi", false},
          {"content/kalite", {"es"}},
          {"content/wikifundi", json::array()}}},
        {"values of other types are skipped",
         {{"admin_account", "boss"},
          {"wifi", "open"},
          {"content", {"zims"}},
          {"branding", {"logo"}},
          {"build_dir", nullptr},
          {"project_name", json::object()}},
         json::object()},
    };
    // The baseline is taken once from a freshly reset form, so each case needs to list only what
    // differs from it.
    const json reset = [&] {
        app_->reset_config();
        return written();
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves a mark that no case expects to see again. It disappears only if set_config resets
        // the form before reading, even when the configuration says nothing usable about the name.
        w<Gtk::Entry>(*app_, "project_name_entry").set_text("Changed");
        app_->set_config(c.config);
        json expected = reset;
        for (const auto& [pointer, value] : c.expected.items()) {
            // Keys in the table are JSON pointers without the leading slash. "content/zims"
            // replaces that one list and keeps the rest of "content", while "admin_account"
            // replaces the whole object.
            expected[json::json_pointer("/" + pointer)] = value;
        }
        EXPECT_EQ(written(), expected);
        EXPECT_EQ(w<Gtk::Entry>(*app_, "wifi_password_entry").get_text(), c.wifi_entry);
    }

    // A document that is no object changes nothing, not even by a reset.
    fill(*app_, round_trip_cases(scratch_.path())[0].first);
    const json before = written();
    // The array wraps an object that would be a valid configuration by itself, so the name would
    // change if the reader looked inside.
    app_->set_config(json::array({{{"project_name", "Other"}}}));
    EXPECT_EQ(written(), before);
    EXPECT_TRUE(errors_.shown.empty());
}

// File names in a configuration may carry folders. The test feeds an absolute and a climbing name,
// then checks where the decoded files land and how long they live.
TEST_F(ConfigFile, BrandingIsDecodedIntoTemporaryFoldersOnly) {
    const fs::path outside = scratch_.path() / "outside";
    fs::create_directory(outside);
    // Joining a path with an absolute one drops the left side, so a name used as it stands would
    // be written straight into `outside`.
    const std::string hostile_absolute = (outside / "abs-evil.png").string();
    // From the folder that receives the file, this would lead into `outside`.
    const std::string hostile_relative =
        "../" + (fs::relative(outside, fs::temp_directory_path()) / "rel-evil.ico").string();
    // The third item has a good name but data that is not Base64. It must drop out alone, without
    // taking the other two with it.
    app_->set_config({{"branding",
                       {{"logo", {{"fname", hostile_absolute}, {"data", "bG9nbw=="}}},
                        {"favicon", {{"fname", hostile_relative}, {"data", "aWNvbg=="}}},
                        {"css", {{"fname", "style.css"}, {"data", "not Base64 ***"}}}}}});
    EXPECT_TRUE(fs::is_empty(outside));
    // Catches the case where only the leading "../" takes effect and the file ends up beside its
    // own folder instead of in it.
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "rel-evil.ico"));
    const json branding = written()["branding"];
    // Only the last part of each name is kept, the data is unchanged, and "css" is absent because
    // its data could not be decoded.
    EXPECT_EQ(branding, json({{"logo", {{"fname", "abs-evil.png"}, {"data", "bG9nbw=="}}},
                              {"favicon", {{"fname", "rel-evil.ico"}, {"data", "aWNvbg=="}}}}));

    std::vector<fs::path> folders;
    for (const char* key : {"logo", "favicon"}) {
        const fs::path file =
            w<Gtk::FileChooserButton>(*app_, std::string(key) + "_chooser").get_filename();
        // Two levels up from the file is the temporary folder itself, so each file has exactly one
        // folder of its own in between.
        EXPECT_EQ(file.parent_path().parent_path(), fs::temp_directory_path()) << file;
        folders.push_back(file.parent_path());
    }
    // A name that is only a folder part is no file; the item is left out.
    app_->set_config({{"branding", {{"css", {{"fname", "../"}, {"data", "Ym9keQ=="}}}}}});
    EXPECT_FALSE(written()["branding"].contains("css"));
    // The folders of the first load are still there after a second one: they belong to the
    // application, not to the current choice.
    EXPECT_TRUE(fs::exists(folders[0]));
    // Ends the application early to see its folders go. app_ is empty from here on, so written()
    // must not be called again in this test.
    app_.reset();
    for (const auto& folder : folders) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
}

// Each case must return false, show exactly one message and leave a fully filled form as it was.
// For loading, this means the file has to be read and parsed before the form is reset.
TEST_F(ConfigFile, FailuresShowTheirMessageAndLeaveTheForm) {
    fill(*app_, round_trip_cases(scratch_.path())[0].first);
    const json before = written();
    const auto save_error = std::pair<std::string, std::string>{
        "Unable to save JSON configuration to file",
        "Please check that the path is reachable and writable."};
    const auto load_error = std::pair<std::string, std::string>{
        "Unable to load JSON configuration",
        "Please check that the file is readable and in proper JSON format"};
    scratch_.write("broken.json", R"({"project_name": "Other",)");
    scratch_.write("empty.json", "");
    // A folder with the right ending: the path exists, yet it can be neither written nor read as a
    // file. It serves both a save and a load case.
    fs::create_directory(scratch_.path() / "folder.json");
    struct Case {
        std::function<bool()> action;
        std::pair<std::string, std::string> error;
    };
    // The actions are only stored here and run in the loop below, one at a time, so that each
    // message can be matched to its cause.
    const std::vector<Case> cases = {
        {[&] { return app_->save_config_to(scratch_.path() / "missing" / "saved"); }, save_error},
        {[&] { return app_->save_config_to(scratch_.path() / "folder.json"); }, save_error},
        {[&] { return app_->load_config_from(scratch_.path() / "missing.json"); }, load_error},
        {[&] { return app_->load_config_from(scratch_.path() / "broken.json"); }, load_error},
        {[&] { return app_->load_config_from(scratch_.path() / "empty.json"); }, load_error},
        {[&] { return app_->load_config_from(scratch_.path() / "folder.json"); }, load_error},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Emptied for every case, so the comparison below also fails if an action shows a second
        // message.
        errors_.shown.clear();
        EXPECT_FALSE(cases[i].action());
        EXPECT_EQ(errors_.shown, std::vector{cases[i].error});
        EXPECT_EQ(written(), before);
    }
}

// Answers the next file dialog: records what it shows, picks `file` and
// presses OK once the dialog holds it (it loads its folder in the
// background and refuses OK before). Gives up with Cancel after ten seconds,
// so that a dialog that never takes the file fails the test instead of
// hanging it.
struct DialogAnswer {
    DialogAnswer(fs::path file, bool for_save) : file(std::move(file)), for_save(for_save) {}

    fs::path file;
    bool for_save;
    std::string title;
    std::string folder;
    std::vector<std::string> filters;
    // Taken from the dialog when it is first seen, because the dialog may be gone by the time the
    // test can look.
    bool modal = false;
    // Set only just before OK is pressed. After giving up it stays false, which is what the tests
    // check first.
    bool answered = false;
    sigc::connection timer;

    // The timer's callback holds a pointer to this object, so it must be cut off before the object
    // ends. For the same reason copying is ruled out below.
    ~DialogAnswer() { timer.disconnect(); }
    DialogAnswer(const DialogAnswer&) = delete;
    DialogAnswer& operator=(const DialogAnswer&) = delete;

    // Until the object ends.
    void arm() {
        // Captured by value in the callback, because arm returns before the timer first fires. The
        // steady clock is not moved by changes to the system time.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Must be set up before the menu action, which does not return until its dialog is
        // answered. The callback then runs every 50 milliseconds from the main loop; returning
        // true keeps it going.
        timer = Glib::signal_timeout().connect(
            [this, give_up] {
                Gtk::FileChooserDialog* dialog = nullptr;
                // The dialog is created inside the application and never handed out, so it is
                // looked up among the visible top-level windows.
                for (auto* window : Gtk::Window::list_toplevels()) {
                    if (auto* chooser = dynamic_cast<Gtk::FileChooserDialog*>(window);
                        chooser != nullptr && chooser->get_visible()) {
                        dialog = chooser;
                    }
                }
                if (dialog == nullptr) {
                    return true;  // not shown yet
                }
                // An empty title marks the first sight of the dialog. Without this guard the
                // filter names would be added again at every tick.
                if (title.empty()) {
                    title = dialog->get_title();
                    modal = dialog->get_modal();
                    for (const auto& filter : dialog->list_filters()) {
                        filters.push_back(filter->get_name());
                    }
                }
                // Known once the dialog has loaded it.
                if (folder.empty()) {
                    folder = dialog->get_current_folder();
                }
                if (std::chrono::steady_clock::now() > give_up) {
                    // Cancel ends the dialog, so the menu action returns and the test can report
                    // the failure. Returning false then removes the timer.
                    dialog->response(Gtk::RESPONSE_CANCEL);
                    return false;
                }
                // The choice is repeated at each tick until the dialog reports the wanted path,
                // since one made before the folder is loaded may not hold.
                if (folder.empty() || dialog->get_filename() != file.string()) {
                    // A file to be saved need not exist yet, so its name is typed in. Only the
                    // name is given, so the full path matches only if the dialog opened in the
                    // right folder by itself.
                    if (for_save) {
                        dialog->set_current_name(file.filename().string());
                    } else {
                        dialog->select_filename(file.string());
                    }
                    return true;
                }
                // The timer goes on after OK: if the dialog refuses and stays open, the next tick
                // presses it again.
                answered = true;
                dialog->response(Gtk::RESPONSE_ACCEPT);
                return true;
            },
            50);
    }
};

TEST_F(ConfigFile, MenuDialogsSaveAndLoadFromTheHomeFolder) {
    // Points the home folder at the scratch folder, in which the dialogs are then expected to
    // open. The saved file lands there too.
    const ScopedEnv home("HOME", scratch_.path().string());
    const Form form = round_trip_cases(scratch_.path())[0].first;
    fill(*app_, form);
    const json expected = written();

    {
        // The block ends this object before the loading dialog opens. Otherwise its timer would
        // still be running and would answer that dialog as well.
        DialogAnswer save(scratch_.path() / "from-menu", true);
        save.arm();
        app_->activate_menu_config(true);
        ASSERT_TRUE(save.answered);
        // The title says "Quarn" although the form's project name is "Biblio": it does not follow
        // the form.
        EXPECT_EQ(save.title, "Select a file to save Quarn Hotspot config to");
        EXPECT_EQ(fs::path(save.folder), scratch_.path());
        EXPECT_EQ(save.filters, std::vector<std::string>{"JSON files"});
        EXPECT_TRUE(save.modal);
        ASSERT_TRUE(fs::exists(scratch_.path() / "from-menu.json"));
    }

    // Clears the form, so that the final comparison can succeed only through the loaded file.
    app_->reset_config();
    {
        DialogAnswer load(scratch_.path() / "from-menu.json", false);
        load.arm();
        app_->activate_menu_config(false);
        ASSERT_TRUE(load.answered);
        EXPECT_EQ(load.title, "Select Quarn Hotspot config file to load");
        EXPECT_EQ(fs::path(load.folder), scratch_.path());
    }
    EXPECT_EQ(written(), expected);
    EXPECT_TRUE(errors_.shown.empty());
}

// The console tool over a data folder whose master image needs 2 GB and
// whose contents are small, with the test catalog served on the loopback.
class ConfigFileToConsole : public ConfigFile {
  protected:
    void SetUp() override {
        // The base goes first: it builds the window and its catalogs. The tool's files go into a
        // scratch folder of their own, apart from the working folder.
        ConfigFile::SetUp();
        const fs::path data = cli_.path() / "data";
        fs::create_directories(data);
        fs::create_symlink("/usr/bin/aria2c", data / "aria2c");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt", data / "ca-certificates.crt");
        fs::create_directory_symlink(fs::path(HOTSPOT_DATA_DIR) / "corvelle", data / "corvelle");
        json contents = json::parse(read_file(fs::path(HOTSPOT_DATA_DIR) / "contents.json"));
        // Iterating over a JSON object visits its values, so every entry gets the small sizes, the
        // master image included. The master image's own figures must therefore be set after this
        // loop.
        for (auto& entry : contents) {
            entry["archive_size"] = 1000;
            entry["expanded_size"] = 2000;
        }
        contents["hotspot_master_image"]["expanded_size"] = 2000000000;
        contents["hotspot_master_image"]["root_partition_size"] = 1000000000;
        // The stream is a temporary that ends with this statement, which flushes and closes the
        // file before anything reads it.
        std::ofstream(data / "contents.json") << contents.dump(4);

        // The folders under "web" mirror the URL path: "/library/catalog.yml" is served from
        // web/library/catalog.yml.
        fs::create_directories(cli_.path() / "web" / "library");
        std::ofstream(cli_.path() / "web" / "library" / "catalog.yml") << catalog_yaml();
        server_ = std::make_unique<HttpServer>(cli_.path() / "web");
        settings_ = cli_.write("settings.json",
                               json{{"catalog_url", server_->url("/library/catalog.yml")}}.dump());
    }

    // Stopped during the countdown: nothing is built.
    ProgramResult cli(std::vector<std::string> args) {
        // The program and its "cli" word go in front, so callers pass only options. TZ is fixed
        // below because the second set of options names no time zone and has to match the form's
        // UTC.
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "cli"});
        return run_program(args,
                           {{"QUARN_HOTSPOT_DATA_DIR", (cli_.path() / "data").string()},
                            {"QUARN_HOTSPOT_SETTINGS", settings_},
                            {"TZ", "UTC"}},
                           "Installer will start in (5) seconds.");
    }

    // The print-out's fields; the branding files by name only, since each
    // run decodes its own copies; without the line naming the file.
    static std::map<std::string, std::string> configuration(const std::string& out) {
        std::map<std::string, std::string> fields;
        const auto begin = out.find("Configuration:\n");
        // Without the heading the map is empty. The caller has to rule that out, since two empty
        // maps would compare as equal.
        if (begin == std::string::npos) {
            return fields;
        }
        // 15 is the length of the heading with its line break: 13 letters, the colon and the
        // newline.
        std::istringstream lines(out.substr(begin + 15));
        std::string line;
        const std::regex field("  (\\w+): +(.*)");
        std::smatch m;
        // Reading stops at the first line that is not an indented "name: value" pair, so output
        // after the block is left alone. The match refers into `line`, which is why the value is
        // copied before it is changed.
        while (std::getline(lines, line) && std::regex_match(line, m, field)) {
            std::string value = m[2];
            if (m[1] == "logo" || m[1] == "favicon" || m[1] == "css") {
                value = fs::path(value).filename().string();
            }
            // Only the run with --config has a file to name, so keeping this field would make the
            // two maps differ every time.
            if (m[1] != "config") {
                fields[m[1]] = value;
            }
        }
        return fields;
    }

    ScratchFolder cli_;
    // Declared after cli_, so the server ends before the scratch folder it serves from.
    std::unique_ptr<HttpServer> server_;
    std::string settings_;
};

TEST_F(ConfigFileToConsole, ConsoleToolReadsTheWindowsFileAsTheSameChoices) {
    const auto cases = round_trip_cases(scratch_.path());
    const fs::path s = scratch_.path();
    // One row per case of round_trip_cases, in the same order; a change to a form there needs the
    // same change here. The second row leaves out name, language, time zone, wifi and account, so
    // it also checks that the tool's defaults agree with the form's.
    const std::vector<std::vector<std::string>> options = {
        {"--name",
         "Biblio",
         "--language",
         "fr",
         "--timezone",
         "Africa/Dakar",
         "--wifi-country",
         "GM",
         "--wifi-pwd",
         "swordfish-42",
         "--admin-account",
         "boss",
         "hunter-2222",
         "--build-dir",
         (s / "build").string(),
         "--size",
         "64GB",
         "--zim-install",
         "bravo",
         "charlie",
         "echo",
         "--kalite",
         "fr",
         "es",
         "--wikifundi",
         "en",
         "--aflatoun",
         "yes",
         "--edupi",
         "yes",
         "--edupi-resources",
         (s / "resources.zip").string(),
         "--nomad",
         "no",
         "--mathews",
         "no",
         "--africatik",
         "yes",
         "--logo",
         (s / "logo.png").string(),
         "--favicon",
         (s / "favicon.ico").string(),
         "--css",
         (s / "style.css").string()},
        {"--size", "256GB", "--zim-install", "alpha", "--nomad", "yes", "--mathews", "yes",
         "--edupi-resources", "http://127.0.0.1:9/resources.zip", "--aflatoun", "no", "--edupi",
         "no", "--africatik", "no"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        fill(*app_, cases[i].first);
        // The same file is overwritten for each case, so both of its runs must finish before the
        // next round.
        ASSERT_TRUE(app_->save_config_to(s / "window.json"));
        const auto from_file = cli({"--config", (s / "window.json").string()});
        const auto from_options = cli(options[i]);
        const auto fields = configuration(from_file.out);
        ASSERT_FALSE(fields.empty()) << from_file.out << from_file.err;
        EXPECT_EQ(fields, configuration(from_options.out)) << from_file.out << from_options.out;
        // The status is compared between the two runs and not with a fixed number, since both are
        // stopped at the same point of the countdown.
        EXPECT_EQ(from_file.status, from_options.status) << from_file.err << from_options.err;
    }
}

}  // namespace
}  // namespace hotspot::testing
