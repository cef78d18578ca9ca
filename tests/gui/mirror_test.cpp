// The window's content source: a mirror folder or address chosen in the File
// menu and kept in the preferences, the catalogs and content list read from
// it, the connection check trying it, and the form saying which is in use.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "gui/application.hpp"
#include "support/app_fixture.hpp"
#include "support/gui_helpers.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "util/preferences.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using gui::Application;

std::string package_yaml(const std::string& id) {
    return "  " + id + ":\n    name: " + id + "\n    description: from the mirror\n" +
           "    version: '2024-01'\n    language: eng\n    id: " + id + "\n    url: " + id +
           ".zim\n    sha256sum: " + std::string(64, 'a') + "\n    type: zim\n    langid: " + id +
           "\n    size: 12000000\n";
}

// A mirror folder as `mirror make` leaves it: the shipped content list and a
// catalog of two packages. The preferences live in the scratch folder, and
// the process's content source goes back to the defaults at the end.
class Mirror : public ::testing::Test {
  protected:
    Mirror() {
        fs::create_directories(folder_);
        fs::copy_file(settings().content_file, folder_ / "contents.json");
        std::ofstream(folder_ / "catalog.yml")
            << "all:\n" + package_yaml("mirror_alpha") + package_yaml("mirror_bravo");
        get_prefs(true);
    }
    ~Mirror() override {
        use_content_mirror("");
        reload_contents();
        set_catalog_cache(std::nullopt);
    }

    std::string saved() { return gui::saved_content_mirror(); }

    // Destroyed last, once HOME is back: the next test reads its own
    // preferences, not these.
    struct ReloadAtEnd {
        ~ReloadAtEnd() {
            get_prefs(true);
            get_proxies(true, true);
        }
    } reload_at_end_;
    ScratchFolder scratch_;
    ScopedEnv home_{"HOME", scratch_.path().string()};
    fs::path folder_ = scratch_.path() / "hotspot-mirror";
};

TEST_F(Mirror, AFolderIsKeptUsedAndShownAndTheConnectionCheckTriesIt) {
    auto app = make_application();
    auto& a = *app;
    auto& source = w<Gtk::Label>(a, "content_source_label");
    EXPECT_TRUE(
        std::string(source.get_text()).starts_with("Content from the Quarn content server"));

    ErrorMessages errors;
    ASSERT_TRUE(a.choose_content_mirror(folder_.string()));
    EXPECT_TRUE(errors.shown.empty());
    EXPECT_EQ(saved(), folder_.string());
    EXPECT_EQ(source.get_text(), "Content from the mirror " + folder_.string() + ".");
    EXPECT_EQ(settings().catalog_url, (folder_ / "catalog.yml").string());
    EXPECT_EQ(settings().contents_url, (folder_ / "contents.json").string());
    // The chooser lists the mirror's packages.
    ASSERT_TRUE(a.ensure_catalogs());
    std::vector<std::string> keys;
    for (const auto& row : a.component().object<Gtk::ListStore>("zim_list_store")->children()) {
        keys.push_back(Glib::ustring(row[gui::zim_columns().key]));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"mirror_alpha", "mirror_bravo"}));
    EXPECT_TRUE(a.ensure_connection());
    show_and_wait_drawn(a.window());
    EXPECT_GT(colour_count(screenshot(a.window(), "form-content-mirror.png")), 2U);

    // A mirror whose catalog went away fails the check, naming the file.
    fs::rename(folder_ / "catalog.yml", folder_ / "catalog.yml.away");
    EXPECT_FALSE(a.ensure_connection());
    ASSERT_EQ(errors.titles(), std::vector<std::string>{"Content Mirror Unreachable"});
    EXPECT_NE(errors.shown[0].second.find("The mirror's catalog cannot be read: " +
                                          (folder_ / "catalog.yml").string()),
              std::string::npos)
        << errors.shown[0].second;
    fs::rename(folder_ / "catalog.yml.away", folder_ / "catalog.yml");

    // The next start takes the kept mirror; the Internet comes back on request.
    use_content_mirror("");
    auto again = make_application();
    EXPECT_EQ(again->content_mirror(), folder_.string());
    EXPECT_EQ(settings().catalog_url, (folder_ / "catalog.yml").string());
    ASSERT_TRUE(again->choose_content_mirror(""));
    EXPECT_EQ(saved(), "");
    EXPECT_EQ(settings().contents_url, make_settings(settings().data_dir).contents_url);
    EXPECT_TRUE(std::string(w<Gtk::Label>(*again, "content_source_label").get_text())
                    .starts_with("Content from the Quarn content server"));
}

TEST_F(Mirror, AFolderWithoutTheListsIsRefused) {
    auto app = make_application();
    ErrorMessages errors;
    fs::create_directories(scratch_.path() / "empty");
    EXPECT_FALSE(app->choose_content_mirror((scratch_.path() / "empty").string()));
    EXPECT_EQ(errors.titles(), std::vector<std::string>{"Not a Content Mirror"});
    EXPECT_EQ(saved(), "");
    EXPECT_EQ(app->content_mirror(), "");
}

// A mirror served over HTTP, as `mirror serve` offers it; one that stops
// answering fails the connection check with its address.
TEST_F(Mirror, AnAddressIsReadOverHttp) {
    auto server = std::make_unique<HttpServer>(folder_);
    const std::string address = server->url("/");
    auto app = make_application();
    auto& a = *app;
    ErrorMessages errors;
    ASSERT_TRUE(a.choose_content_mirror(address));
    EXPECT_EQ(saved(), address);
    EXPECT_EQ(settings().catalog_url, address + "catalog.yml");
    EXPECT_TRUE(a.ensure_connection());
    ASSERT_TRUE(a.ensure_catalogs());
    EXPECT_EQ(a.component().object<Gtk::ListStore>("zim_list_store")->children().size(), 2U);
    server.reset();
    EXPECT_FALSE(a.ensure_connection());
    EXPECT_EQ(errors.titles(), std::vector<std::string>{"Content Mirror Unreachable"});
}

// Saving or resetting the proxies keeps the mirror, which the same file holds.
TEST_F(Mirror, TheProxyButtonsKeepTheMirror) {
    auto app = make_application();
    ASSERT_TRUE(app->choose_content_mirror(folder_.string()));
    app->reset_proxies_button_clicked();
    EXPECT_EQ(saved(), folder_.string());
    w<Gtk::Entry>(*app, "http_proxy_entry").set_text("proxy.lan");
    w<Gtk::Entry>(*app, "http_proxy_port_entry").set_text("3128");
    app->save_proxies_button_clicked();
    EXPECT_EQ(saved(), folder_.string());
    EXPECT_EQ(get_prefs(true)["HTTP_PROXY"], "http://proxy.lan:3128");
    app->reset_proxies_button_clicked();
}

// The File menu's dialog: a folder typed in and accepted; a folder that is
// no mirror keeps the dialog open, where the user mends it.
TEST_F(Mirror, MenuDialogTakesAFolderTypedIn) {
    auto app = make_application();
    ErrorMessages errors;
    std::vector<std::string> typed = {(scratch_.path() / "nothing-here").string(),
                                      folder_.string()};
    std::size_t answered = 0;
    auto timer = Glib::signal_timeout().connect(
        [&] {
            for (auto* top : Gtk::Window::list_toplevels()) {
                auto* dialog = dynamic_cast<Gtk::Dialog*>(top);
                if (dialog == nullptr || !dialog->get_visible() ||
                    dialog->get_title() != "Use a Content Mirror" || answered == typed.size()) {
                    continue;
                }
                for (auto* child : dialog->get_content_area()->get_children()) {
                    if (auto* entry = dynamic_cast<Gtk::Entry*>(child)) {
                        entry->set_text(typed[answered]);
                    }
                }
                if (answered == 0) {
                    EXPECT_GT(colour_count(screenshot(*dialog, "mirror-dialog.png")), 2U);
                }
                ++answered;
                dialog->response(Gtk::RESPONSE_OK);
            }
            return true;
        },
        100);
    w<Gtk::MenuItem>(*app, "menu_mirror").activate();
    timer.disconnect();
    EXPECT_EQ(answered, 2U);
    EXPECT_EQ(errors.titles(), std::vector<std::string>{"Not a Content Mirror"});
    EXPECT_EQ(app->content_mirror(), folder_.string());
    EXPECT_EQ(saved(), folder_.string());
}

}  // namespace
}  // namespace hotspot::testing
