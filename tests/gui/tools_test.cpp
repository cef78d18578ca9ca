// The menus' tools: the about box and the help page, the proxy dialog and its
// connection test, the Etcher download address, and the cache and card
// dialogs, whose operation runs in a child process of the built program.
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "content/cache.hpp"
#include "fmt/format.h"
#include "gui/etcher_download.hpp"
#include "support/app_fixture.hpp"
#include "support/card_fixtures.hpp"
#include "support/gui_helpers.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"
#include "support/wiped_card.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/platform.hpp"
#include "util/preferences.hpp"
#include "util/settings.hpp"

namespace hotspot::testing {
namespace {

// Both Etcher menu tests recognise the dialog by this title, and one of them scans the toplevel
// windows for it afterwards, so a changed dialog title has to be changed here too.
constexpr const char* kWriterTitle = "Write an Image onto SD Cards";

namespace fs = std::filesystem;
using gui::Application;
using nlohmann::json;
using namespace std::chrono_literals;

// The response id the tests send for a dialog's extra action: the download in the Etcher dialog,
// the wipe in the cache dialog. The writer dialog's own writer answers to 2112, written out where
// it is used.
constexpr int kCustom = 2111;

// A dialog's title, or a message's primary text.
std::string title_of(Gtk::Dialog& dialog) {
    // A message dialog is a Gtk::Dialog too, so the cast has to come first: what identifies it is
    // its primary text, not the window title.
    if (auto* message = dynamic_cast<Gtk::MessageDialog*>(&dialog)) {
        return message->property_text().get_value();
    }
    // Any other dialog is known by the title of its window.
    return dialog.get_title();
}

// A dialog that is no message dialog gives an empty text, so a step that met the wrong kind of
// dialog shows up as a failed comparison and not as a null dereference.
std::string secondary_text(Gtk::Dialog& dialog) {
    auto* message = dynamic_cast<Gtk::MessageDialog*>(&dialog);
    return message != nullptr ? message->property_secondary_text().get_value().raw() : "";
}

// The texts of the labels a dialog's body holds, one per line.
std::string body_text(Gtk::Dialog& dialog) {
    std::string text;
    // Looks at the direct children of the content area, in their order there; a label nested in a
    // box or grid is not found. The newline added per label is why the expected texts end with one
    // more line break than the label itself.
    for (auto* child : dialog.get_content_area()->get_children()) {
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) {
            text += label->get_text() + "\n";
        }
    }
    return text;
}

// Answers dialogs in order as a person would: each step waits until a
// visible dialog it matches has been drawn, then acts on it from an idle
// turn of the main loop (an act may itself run a modal dialog). After the
// time limit every visible dialog is closed, so that a missing step fails
// the test instead of hanging it.
class DialogSteps {
  public:
    // `matches` is asked again on each tick for the visible dialogs, so it should have no side
    // effects. `act` is run once, with the dialog that matched.
    struct Step {
        std::function<bool(Gtk::Dialog&)> matches;
        std::function<void(Gtk::Dialog&)> act;
    };

    // The limit runs from construction and is shared by all steps. The object has to exist before
    // the menu item or button is activated: when that call runs a modal dialog, the 20 ms timer is
    // what still gets a turn, inside the dialog's own main loop.
    explicit DialogSteps(std::vector<Step> steps, std::chrono::seconds limit = 60s)
        : steps_(std::move(steps)), give_up_(std::chrono::steady_clock::now() + limit) {
        timer_ = Glib::signal_timeout().connect([this] { return tick(); }, 20);
    }
    // Both handlers hold `this`, so they must be disconnected before the object goes; a test often
    // leaves the scope while the main loop still has work to do.
    ~DialogSteps() {
        timer_.disconnect();
        draw_.disconnect();
    }
    DialogSteps(const DialogSteps&) = delete;
    DialogSteps& operator=(const DialogSteps&) = delete;

    // Counts finished acts, not found dialogs: `next_` moves on when an act is queued, `acted_`
    // only when it has returned. Once this is true, the variables the acts fill in can be read.
    bool done() const { return acted_ == steps_.size(); }

  private:
    bool tick() {
        // Returning false takes the timer off the main loop; with an empty list of steps that
        // happens on the first tick.
        if (next_ == steps_.size()) {
            return false;
        }
        // Past the limit the test is marked as failed with the index of the step still waiting.
        // Closing the visible dialogs lets a blocked modal call return, so that the test goes on
        // to its own checks.
        if (std::chrono::steady_clock::now() > give_up_) {
            ADD_FAILURE() << "no dialog for step " << next_;
            for (auto* top : Gtk::Window::list_toplevels()) {
                if (auto* dialog = dynamic_cast<Gtk::Dialog*>(top);
                    dialog && dialog->is_visible()) {
                    dialog->response(Gtk::RESPONSE_DELETE_EVENT);
                }
            }
            return false;
        }
        Gtk::Dialog* found = nullptr;
        // The list of toplevels also holds hidden windows, such as a dialog closed earlier and
        // kept for the next time, hence the test for visibility. When several dialogs match, the
        // last one in the list is taken.
        for (auto* top : Gtk::Window::list_toplevels()) {
            auto* dialog = dynamic_cast<Gtk::Dialog*>(top);
            if (dialog != nullptr && dialog->is_visible() && steps_[next_].matches(*dialog)) {
                found = dialog;
            }
        }
        if (found == nullptr) {
            return true;
        }
        // A newly found dialog is not acted on at once: a draw of it is awaited first. The
        // explicit queue_draw matters for a dialog painted before it was noticed, which might
        // otherwise send no further draw signal.
        if (found != watched_) {
            watched_ = found;
            drawn_ = false;
            draw_.disconnect();
            // Connected to run after the default handler, so the flag is set when the content has
            // been painted; returning false lets the signal go on as usual.
            draw_ = found->signal_draw().connect(
                [this](const Cairo::RefPtr<Cairo::Context>&) {
                    drawn_ = true;
                    return false;
                },
                true);
            found->queue_draw();
            return true;
        }
        if (!drawn_) {
            return true;
        }
        // The watch is forgotten so that the next step waits for a draw of its own, even if it
        // matches this same dialog. The sync makes the X server work through the drawing requests
        // sent so far, which a screenshot in the act depends on.
        draw_.disconnect();
        watched_ = nullptr;
        gdk_display_sync(gdk_display_get_default());
        // The index moves on before the act runs, and the act keeps its own copy. An act may open
        // a modal dialog and block; the ticks that run meanwhile must already be looking for the
        // following step.
        const std::size_t step = next_++;
        // GLib does not dispatch a source again while its callback is still running. Acting right
        // here would therefore stop the timer for as long as the act blocks, and a dialog opened
        // by the act would find nobody to answer it.
        Glib::signal_idle().connect_once([this, found, step] {
            steps_[step].act(*found);
            ++acted_;
        });
        // The timer ends when the last act is queued, which is a little before done() turns true.
        return next_ < steps_.size();
    }

    std::vector<Step> steps_;
    // A point on the steady clock, so a change of the system time cannot shorten or stretch the
    // wait.
    std::chrono::steady_clock::time_point give_up_;
    // Index of the step whose dialog is looked for; never behind `acted_`, and ahead of it while
    // an act is queued or running.
    std::size_t next_ = 0;
    std::size_t acted_ = 0;
    // The dialog whose draw is awaited, null when there is none. It is not owned, and tick()
    // merely compares its address with that of a dialog found in the current list.
    Gtk::Dialog* watched_ = nullptr;
    bool drawn_ = false;
    sigc::connection timer_;
    sigc::connection draw_;
};

// The title is copied into the matcher, which outlives this call. As title_of is used, one matcher
// serves both message dialogs and plain ones.
std::function<bool(Gtk::Dialog&)> titled(const std::string& title) {
    return [title](Gtk::Dialog& dialog) { return title_of(dialog) == title; };
}

// Records the message's texts, then answers it.
DialogSteps::Step answer_message(const std::string& title, std::string& text) {
    // The text is read before the response is sent, since the response may end the dialog. `text`
    // is held by reference: declare it before the DialogSteps that uses it, so that it is
    // destroyed later.
    return {titled(title), [&text](Gtk::Dialog& dialog) {
                text = secondary_text(dialog);
                dialog.response(Gtk::RESPONSE_OK);
            }};
}

// The bound follows from colour_count: one or two colours mean a blank window and 0 means no
// picture, so three is the least that passes.
void screenshot_of(Gtk::Dialog& dialog, const std::string& file) {
    EXPECT_GT(colour_count(screenshot(dialog, file)), 2U) << file << " is blank";
}

// A file that cannot be opened gives an empty string; where the result goes to json::parse, that
// throws and so fails the test.
std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the path so that a folder can be made inside a constructor argument, before the server
// that is to use it starts. A folder that exists already is no error.
fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
}

// ---- about and help

TEST(Tools, AboutShowsAgainAfterEachCloseAndHelpOpensTheHelpPage) {
    auto app = make_application();
    std::vector<std::string> opened;
    app->open_address = [&opened](const std::string& address) { opened.push_back(address); };
    auto& about = w<Gtk::AboutDialog>(*app, "about_dialog");
    // Two rounds on the same widget: the first closes it as the window manager would, the second
    // with a button's response. A dialog destroyed by the first close could not be shown in the
    // second.
    for (const int answer : {Gtk::RESPONSE_DELETE_EVENT, Gtk::RESPONSE_CANCEL}) {
        // Matched by address and not by title, which proves that the dialog on screen is the one
        // from the interface description.
        DialogSteps steps({{[&about](Gtk::Dialog& d) { return &d == &about; },
                            [answer](Gtk::Dialog& d) {
                                if (answer == Gtk::RESPONSE_DELETE_EVENT) {
                                    screenshot_of(d, "tools_about.png");
                                }
                                d.response(answer);
                            }}});
        // done() is checked straight after this call, so the activation has to run the dialog to
        // its end before it returns.
        w<Gtk::MenuItem>(*app, "menu_about").activate();
        EXPECT_TRUE(steps.done());
        EXPECT_FALSE(about.get_visible());
        EXPECT_EQ(about.get_transient_for(), &app->window());
    }

    // The address goes to the recorder set above, so no browser is started.
    w<Gtk::MenuItem>(*app, "menu_help").activate();
    EXPECT_EQ(opened, std::vector<std::string>{settings().help_url});
}

// ---- the proxy dialog

// A home folder of its own for the preferences file, with no proxy in the
// environment; the process's proxy settings are read again at the end.
class ToolsProxies : public ::testing::Test {
  protected:
    // Runs after the members are built: HOME already names the scratch folder and the two proxy
    // variables are already out of the environment when the settings are read. The window comes
    // last, so it starts from those settings.
    void SetUp() override {
        get_prefs(true);
        get_proxies(false, true);
        app_ = make_application();
    }

    // The proxy dialog does not block: activate() returns with it still open, so the tests press
    // its buttons directly and need DialogSteps only for the messages it raises.
    Gtk::Dialog& open_dialog() {
        w<Gtk::MenuItem>(*app_, "menu_proxies").activate();
        auto& dialog = w<Gtk::Dialog>(*app_, "proxies_dialog");
        EXPECT_TRUE(dialog.get_visible());
        return dialog;
    }

    // The four texts go in the order host and port for HTTP, then host and port for HTTPS, as the
    // id table in entry() has them.
    void set_entries(const std::array<std::string, 4>& texts) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
            entry(i).set_text(texts[i]);
        }
    }

    std::array<std::string, 4> entries() {
        std::array<std::string, 4> texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            texts[i] = entry(i).get_text();
        }
        return texts;
    }

    Gtk::Entry& entry(std::size_t i) {
        // This order is what gives the four-element arrays in the tests their meaning; swapping
        // two ids would swap fields in all the cases without a compile error.
        static const char* const ids[] = {"http_proxy_entry", "http_proxy_port_entry",
                                          "https_proxy_entry", "https_proxy_port_entry"};
        return w<Gtk::Entry>(*app_, ids[i]);
    }

    // Lies under the scratch folder because HOME points there while the fixture lives.
    fs::path prefs_file() const { return scratch_.path() / ".config" / "quarn-hotspot.prefs"; }

  private:
    // Members are destroyed in reverse order, so this one, declared first, goes last: after the
    // window, the three environment overrides and the scratch folder. Declared below them, it
    // would read the settings again from the test's own home.
    struct ReloadAtEnd {
        ~ReloadAtEnd() {
            get_prefs(true);
            get_proxies(true, true);
        }
    } reload_at_end_;

  protected:
    // Has to come before `home_`, whose initialiser asks it for the path.
    ScratchFolder scratch_;
    ScopedEnv home_{"HOME", scratch_.path().string()};
    ScopedEnv http_{"HTTP_PROXY", std::nullopt};
    ScopedEnv https_{"HTTPS_PROXY", std::nullopt};
    std::unique_ptr<Application> app_;
};

TEST_F(ToolsProxies, AProxyNeedsBothItsHostAndItsPort) {
    struct Case {
        std::array<std::string, 4> entries;
        ProxyMap expected;
    };
    const Case cases[] = {
        {{" user:pw@proxy.lan ", " 3128 ", "tls.lan", "443"},
         {{"http", "http://user:pw@proxy.lan:3128"}, {"https", "http://tls.lan:443"}}},
        {{"proxy.lan", "  ", " ", "443"}, {}},
        {{"", "3128", "tls.lan", "8443"}, {{"https", "http://tls.lan:8443"}}},
    };
    for (const auto& c : cases) {
        // The entries can be read without opening the dialog, as the widgets exist from the moment
        // the window is built.
        set_entries(c.entries);
        EXPECT_EQ(app_->get_proxies_entries(), c.expected) << c.entries[0];
    }
}

TEST_F(ToolsProxies, SaveWritesThePreferencesAndResetEmptiesThemEvenWithAnEnvironmentProxy) {
    auto& dialog = open_dialog();
    EXPECT_EQ(entries(), (std::array<std::string, 4>{}));
    // HTTPS gets a host but no port here, so the preferences read back below must hold the HTTP
    // proxy alone.
    set_entries({" user:pw@proxy.lan ", "3128", "tls.lan", ""});
    show_and_wait_drawn(dialog);
    screenshot_of(dialog, "tools_proxies.png");

    // Saving also hides the dialog, which is why it is opened again further down.
    w<Gtk::Button>(*app_, "save_proxies_button").clicked();
    EXPECT_FALSE(dialog.get_visible());
    EXPECT_EQ(json::parse(read_text(prefs_file())),
              json({{"HTTP_PROXY", "http://user:pw@proxy.lan:3128"}}));
    // It may hold a proxy password.
    EXPECT_EQ(fs::status(prefs_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The running process has to use the saved proxy at once, not merely the next start.
    EXPECT_EQ(get_proxies(), (ProxyMap{{"http", "http://user:pw@proxy.lan:3128"}}));
    // Opening fills the entries from the saved settings: the spaces around the host are gone, and
    // so is the HTTPS host that lacked its port.
    open_dialog();
    EXPECT_EQ(entries(), (std::array<std::string, 4>{"user:pw@proxy.lan", "3128", "", ""}));

    // What the environment names is left out once the settings are reloaded.
    const ScopedEnv environment("HTTP_PROXY", "http://env.lan:8080");
    w<Gtk::Button>(*app_, "reset_proxies_button").clicked();
    EXPECT_FALSE(dialog.get_visible());
    // Reset leaves a preferences file holding an empty object; the file itself is not removed.
    EXPECT_EQ(json::parse(read_text(prefs_file())), json::object());
    EXPECT_EQ(get_proxies(), ProxyMap{});
    open_dialog();
    EXPECT_EQ(entries(), (std::array<std::string, 4>{}));

    // Closed by the window manager: hidden, nothing saved.
    set_entries({"other.lan", "80", "", ""});
    // GTK delivers the delete event from a later turn of the main loop, so the dialog is still
    // visible when close() returns and the hiding has to be waited for.
    dialog.close();
    EXPECT_TRUE(run_until([&dialog] { return !dialog.get_visible(); }));
    EXPECT_EQ(json::parse(read_text(prefs_file())), json::object());
}

// The loopback server plays the proxy: a request through it names the whole
// address, which only it answers; straight to that address, no name resolves.
TEST_F(ToolsProxies, TestTriesTheEntriesWithoutSavingThem) {
    // The server's key is the whole address, since a client that uses a proxy for plain HTTP puts
    // the whole address in its request line. Names under .invalid are reserved never to resolve,
    // so a request that bypasses the proxy cannot succeed.
    HttpServer proxy(made(scratch_.path() / "web"),
                     json{{"http://hotspot.invalid/ok", json::object()}});
    const std::string port = std::to_string(proxy.port());
    struct Case {
        std::array<std::string, 4> entries;
        std::string https_url;
        std::string title;
        std::string text;
    };
    const std::string failed =
        "Unable to contact Quarn server using those Settings.\nEither your Internet Connection "
        "is not working or those settings are incorrect.";
    // First case: both addresses are plain HTTP and the proxy answers both. Second: no proxy is
    // entered, the name does not resolve, and the HTTP step is the one reported. Third: HTTP
    // passes through the proxy, but HTTPS has no proxy entered and fails, so the title has to name
    // HTTPS.
    const Case cases[] = {
        {{"127.0.0.1", port, "", ""},
         "http://hotspot.invalid/ok",
         "Connection Successful",
         "We could reach Quarn server using those settings.\nYou can now save them and pursue."},
        {{"", "", "", ""}, "http://hotspot.invalid/ok", "Connection Failed (HTTP)", failed},
        {{"127.0.0.1", port, "", ""},
         "https://hotspot.invalid/ok",
         "Connection Failed (HTTPS)",
         failed},
    };
    auto& dialog = open_dialog();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        set_entries(c.entries);
        // The first address stands for the HTTP step, the second for the HTTPS step.
        app_->connection_test_urls = {"http://hotspot.invalid/ok", c.https_url};
        std::string text;
        DialogSteps steps({answer_message(c.title, text)});
        w<Gtk::Button>(*app_, "test_proxies_button").clicked();
        EXPECT_TRUE(steps.done());
        EXPECT_EQ(text, c.text);
        // The dialog has to stay open after the message, so that the entries can be corrected or
        // saved.
        EXPECT_TRUE(dialog.get_visible());
    }
    const auto requests = proxy.requests();
    // Two such requests come from the first case, where both steps use this address, and the third
    // case adds its HTTP step. Their presence shows that the test went through the entered proxy.
    EXPECT_GE(std::count(requests.begin(), requests.end(), "HEAD http://hotspot.invalid/ok"), 2);
    // The file did not exist when the test began, so its absence shows that trying the entries
    // wrote nothing.
    EXPECT_FALSE(fs::exists(prefs_file()));
}

// ---- Etcher and ImDisk

class ToolsEtcher : public ::testing::Test {
  protected:
    // Declared before the server, which gets a folder inside it.
    ScratchFolder scratch_;
    // One good badge and three that fail at different points: a body that is not JSON, JSON
    // without a "value", and a 404 status. The first of these still contains the version text, so
    // picking it out of the raw body would be noticed.
    HttpServer server_{made(scratch_.path() / "web"),
                       json{{"/badge", {{"body", R"({"schemaVersion": 1, "value": "v1.18.11"})"}}},
                            {"/not-json", {{"body", "<html>v1.18.11</html>"}}},
                            {"/no-value", {{"body", R"({"label": "release"})"}}},
                            {"/gone", {{"status", 404}}}}};
    const std::string base_ = "https://downloads.invalid/releases/download/";
};

TEST_F(ToolsEtcher, DownloadAddressNamesTheHostsFileOrFallsBackToTheWebSite) {
    const std::string site = "https://etcher.invalid/";
    struct Case {
        Platform host;
        std::string machine;
        std::string badge;
        std::string expected;
    };
    const std::string v = base_ + "v1.18.11/";
    // The version keeps its "v" in the folder and loses it in the file name: "v1.18.11" gives
    // ".../v1.18.11/etcher-electron-1.18.11-x86_64.AppImage". On Linux aarch64 gets the i386 name,
    // and the macOS name carries no machine. The last four badges give no version, among them port
    // 9 of the loopback address, which this test does not serve, so the web site is the answer.
    const Case cases[] = {
        {Platform::on_linux, "x86_64", server_.url("/badge"),
         v + "etcher-electron-1.18.11-x86_64.AppImage"},
        {Platform::on_linux, "aarch64", server_.url("/badge"),
         v + "etcher-electron-1.18.11-i386.AppImage"},
        {Platform::on_win32, "AMD64", server_.url("/badge"), v + "Etcher-Portable-1.18.11-x64.exe"},
        {Platform::on_win32, "x86", server_.url("/badge"), v + "Etcher-Portable-1.18.11-x86.exe"},
        {Platform::on_darwin, "arm64", server_.url("/badge"), v + "Etcher-1.18.11.dmg"},
        {Platform::on_linux, "x86_64", server_.url("/not-json"), site},
        {Platform::on_linux, "x86_64", server_.url("/no-value"), site},
        {Platform::on_linux, "x86_64", server_.url("/gone"), site},
        {Platform::on_linux, "x86_64", "http://127.0.0.1:9/badge", site},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gui::latest_etcher_address({c.badge, base_, site}, c.host, c.machine), c.expected)
            << platform_name(c.host) << " " << c.machine << " " << c.badge;
    }
}

TEST_F(ToolsEtcher, DialogOpensTheDownloadOrTheWebSite) {
    auto options = application_options();
    // The options are changed before the window is built from them. The machine is fixed as well,
    // so that the expected file name does not depend on the computer running the test; armv7l
    // leads to the i386 name.
    options.etcher_release_badge_url = server_.url("/badge");
    options.etcher_download_base_url = base_;
    options.machine = "armv7l";
    Application app(std::move(options));
    std::vector<std::string> opened;
    app.open_address = [&opened](const std::string& address) { opened.push_back(address); };
    struct Case {
        int response;
        std::string button;
        std::vector<std::string> opened;
    };
    // The response decides what is opened: kCustom the address worked out from the badge, OK the
    // web site, Cancel nothing. Mind that the button labelled "_OK" is the one that sends Cancel.
    const Case cases[] = {
        {kCustom,
         "Download Latest Etcher",
         {base_ + "v1.18.11/etcher-electron-1.18.11-i386.AppImage"}},
        {Gtk::RESPONSE_OK, "Visit Website", {settings().etcher_url}},
        {Gtk::RESPONSE_CANCEL, "_OK", {}},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        opened.clear();
        std::string button;
        std::string body;
        // Starts as true, the value the check below rejects, so a step that never ran cannot pass
        // for a disabled button.
        bool own_writer_offered = true;
        DialogSteps steps({{titled(kWriterTitle), [&](Gtk::Dialog& d) {
                                if (first) {
                                    screenshot_of(d, "tools_etcher.png");
                                }
                                body = body_text(d);
                                // No card chosen: the own writer says so and waits.
                                auto* own = d.get_widget_for_response(2112);
                                // A missing button and a greyed-out one both count as not offered.
                                own_writer_offered = own != nullptr && own->is_sensitive();
                                auto* widget = dynamic_cast<Gtk::Button*>(
                                    d.get_widget_for_response(c.response));
                                button = widget != nullptr ? widget->get_label() : "";
                                d.response(c.response);
                            }}});
        w<Gtk::MenuItem>(app, "menu_etcher").activate();
        first = false;
        EXPECT_TRUE(steps.done());
        EXPECT_EQ(button, c.button);
        // For Cancel the expected list is empty, and `opened` is cleared at the start of each
        // round, so an address opened by mistake shows here.
        EXPECT_EQ(opened, c.opened);
        EXPECT_FALSE(own_writer_offered);
        EXPECT_TRUE(body.starts_with("\nQuarn Hotspot writes the image itself")) << body;
        EXPECT_NE(body.find("No card is chosen: insert one"), std::string::npos) << body;
        EXPECT_TRUE(body.ends_with(
            "\nUse Etcher to flash your image onto your SD-card. It will also validate that "
            "the SD-card has been successfuly written.\nYou can even burn the same image "
            "on several SD-cards at once.\n\n\nPlease Download and Run Etcher "
            "separately.\n\n"))
            << body;
    }
    // Every dialog is closed afterwards.
    for (auto* top : Gtk::Window::list_toplevels()) {
        // Hidden windows may well remain in the list; a visible one with this title would be a
        // dialog left open.
        EXPECT_FALSE(top->get_visible() && top->get_title() == kWriterTitle);
    }
}

// A browser that cannot open an address says so, with the address to copy.
TEST(Tools, AnAddressNoBrowserOpensIsShown) {
    // What GIO says on a desktop without a browser.
    const std::string refusal = "No application is registered as handling this file";
    std::vector<std::string> asked;
    auto options = application_options();
    // The callback's result is the reason for a failure, and an empty string means the address was
    // opened. So the first request is refused and the second succeeds.
    options.browser = [&](const std::string& address) {
        asked.push_back(address);
        return asked.size() == 1 ? refusal : std::string();
    };
    Application app(std::move(options));
    // While this lives, error messages are recorded and not shown, so no DialogSteps is needed to
    // answer them.
    ErrorMessages errors;
    w<Gtk::MenuItem>(app, "menu_help").activate();
    // An ASSERT, since the next check reads the first recorded message and must not run when there
    // is none.
    ASSERT_EQ(errors.titles(), std::vector<std::string>{"Unable to Open the Web Browser"});
    EXPECT_EQ(
        errors.shown[0].second,
        refusal + ".\n\nOpen this address in a web browser yourself:\n" + settings().help_url);
    // A browser that opens it says nothing.
    w<Gtk::MenuItem>(app, "menu_help").activate();
    EXPECT_EQ(asked, std::vector<std::string>(2, settings().help_url));
    // Still the one message of the first attempt: the second, successful one must add none.
    EXPECT_EQ(errors.shown.size(), 1U);
}

TEST(Tools, ImDiskDialogIsOnWindowsOnly) {
    EXPECT_FALSE(w<Gtk::MenuItem>(*make_application(), "menu_imdisk").get_visible());

    // The platform is changed just while the window is built and set back at once. The menu item
    // stays visible afterwards, so its visibility is settled during construction and the rest of
    // the test runs as on the host.
    const Platform previous = set_platform(Platform::on_win32);
    auto app = make_application();
    set_platform(previous);
    EXPECT_TRUE(w<Gtk::MenuItem>(*app, "menu_imdisk").get_visible());
    std::string body;
    DialogSteps steps({{titled("Install or Uninstall ImDisk Manually"), [&body](Gtk::Dialog& d) {
                            body = body_text(d);
                            d.response(Gtk::RESPONSE_CANCEL);
                        }}});
    w<Gtk::MenuItem>(*app, "menu_imdisk").activate();
    EXPECT_TRUE(steps.done());
    EXPECT_NE(body.find("Right-click on install.cmd"), std::string::npos) << body;
}

// ---- the cache dialog

bool process_gone(int pid) {
    // Signal 0 delivers nothing and merely checks that the process exists. ESRCH is the one error
    // that means it is gone; EPERM would mean that it exists but belongs to someone else.
    if (::kill(pid, 0) == -1 && errno == ESRCH) {
        return true;
    }
    // A zombie that init has not reaped yet runs no more.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a ")", so the search
    // is for the last one. The state letter comes two characters later: in "4711 (sleep) Z 1" the
    // ")" is at index 11 and the "Z" at 13.
    const auto end = line.rfind(')');
    // The length is checked before the letter is read. If the process vanished before the file was
    // opened, the line is empty and the answer is false; a caller that polls then gets ESRCH on
    // its next try.
    return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'Z';
}

class ToolsCache : public ::testing::Test {
  protected:
    // The body runs after the members are initialised, so `build_` is already set. The cache
    // folder is left out on purpose: one test checks that the dialog makes it.
    ToolsCache() { fs::create_directories(build_); }

    // The build folder is set on the new window because the tool works on the cache folder inside
    // it.
    std::unique_ptr<Application> make(gui::ApplicationOptions options = application_options()) {
        auto app = std::make_unique<Application>(std::move(options));
        app->set_chosen_file("build_path_chooser", build_.string());
        return app;
    }

    // Makes the parent folders too, so a test can put a file straight into a subfolder of the
    // cache.
    void write(const fs::path& file, std::size_t size) {
        fs::create_directories(file.parent_path());
        write_bytes(file, std::string(size, 'q'));
    }

    // What the completion message says of the cache now, up to the free
    // space, which other processes change.
    std::string figures_prefix() const {
        // Measures at the time of the call, so it belongs after the operation has ended; called
        // earlier, it would describe the cache before the cleaning.
        const CacheMeasure m = get_cache_size_and_free_space(build_, cache_);
        return fmt::format(
            "Cache folder: {}.\nCache Disk Usage: {} ({} files)\nFree Space: ", cache_.string(),
            human_readable_size(static_cast<double>(m.size)), m.entries);
    }

    // The order of these three matters: each path is built from the member before it.
    ScratchFolder scratch_;
    fs::path build_ = scratch_.path() / "build";
    fs::path cache_ = build_ / settings().cache_folder_name;
};

const std::string kCacheTitle = "Reclaim space by cleaning-up your cache";

TEST_F(ToolsCache, WipeEmptiesTheCacheInAChildAndReportsEvenWhenClosedMeanwhile) {
    auto app = make();
    // A build folder with no cache yet: made, and counted empty.
    std::string body;
    {
        // The inner block ends this set of steps before the next one starts, so that two timers
        // never look for the same cache title.
        DialogSteps steps({{titled(kCacheTitle), [&body](Gtk::Dialog& d) {
                                screenshot_of(d, "tools_cache.png");
                                body = body_text(d);
                                d.response(Gtk::RESPONSE_CANCEL);
                            }}});
        app->activate_menu_cache();
        EXPECT_TRUE(steps.done());
    }
    EXPECT_TRUE(fs::is_directory(cache_));
    EXPECT_NE(body.find("Your cache folder is: " + cache_.string() + ".\nCache Disk Usage: " +
                        human_readable_size(0.0) + " (0 files)\nFree Space: "),
              std::string::npos)
        << body;
    // Cancel in the dialog must not start a child process.
    EXPECT_TRUE(app->tool_operations().empty());

    // A package file, a file of the user's own and one in a subfolder: the wipe is to remove all
    // three, where the clean in the next test keeps some.
    write(cache_ / "package_old-2020-01.zim", 300000);
    write(cache_ / "mine.zim", 1000);
    write(cache_ / "folder" / "inside", 1000);
    std::string text;
    // The second step waits for the message that follows the end of the child, so it is still open
    // when activate_menu_cache() returns.
    DialogSteps steps({{titled(kCacheTitle), [](Gtk::Dialog& d) { d.response(kCustom); }},
                       answer_message("Cache Operation Completed", text)});
    app->activate_menu_cache();
    // An ASSERT because front() on an empty list is undefined.
    ASSERT_EQ(app->tool_operations().size(), 1U);
    auto& operation = *app->tool_operations().front();
    EXPECT_EQ(operation.cancel_button().get_label(), "Cancel Wiping");
    EXPECT_TRUE(operation.progress_bar().get_visible());
    EXPECT_FALSE(operation.dialog().get_modal());
    // Closed through the window manager: the wipe goes on and still reports.
    operation.dialog().response(Gtk::RESPONSE_DELETE_EVENT);
    // The close hides the progress dialog; the reference stays valid because the operation is
    // still in the window's list.
    EXPECT_FALSE(operation.dialog().get_visible());

    EXPECT_TRUE(run_until([&steps] { return steps.done(); }, 60s));
    EXPECT_TRUE(fs::is_directory(cache_));
    EXPECT_TRUE(fs::is_empty(cache_));
    // The figures are measured now, with the cache emptied, so the message must have been composed
    // from a measurement made after the wipe.
    EXPECT_TRUE(text.starts_with(figures_prefix())) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    // The finished operation may leave the list on a later turn of the main loop than the one that
    // showed the message, hence the wait.
    EXPECT_TRUE(run_until([&app] { return app->tool_operations().empty(); }));
}

TEST_F(ToolsCache, CleanKeepsCurrentAndOwnFilesAndRemovesObsoleteOnes) {
    // The child reads the catalogs from a loopback server.
    fs::create_directories(scratch_.path() / "web" / "library");
    fs::create_directories(cache_);
    const std::string current = "current package";
    write_bytes(cache_ / "package_alpha-2024-01.zim", current);
    // The checksum is taken from the file just written and goes into the catalog below, so name
    // and content both match the entry. The catalog's size of 15 is the length of "current
    // package".
    const std::string sum = get_checksum(cache_ / "package_alpha-2024-01.zim");
    std::ofstream(scratch_.path() / "web" / "library" / "catalog.yml")
        << "all:\n  alpha:\n    name: alpha\n    description: d\n    version: '2024-01'\n"
           "    language: eng\n    id: alpha\n    url: http://127.0.0.1:9/alpha\n"
           "    sha256sum: "
        << sum << "\n    type: zim\n    langid: alpha\n    size: 15\n";
    HttpServer server(scratch_.path() / "web");
    const fs::path settings_file = scratch_.path() / "settings.json";
    // The catalog address reaches the child by way of a settings file named in the environment,
    // which the child inherits. The variable therefore has to be set before the operation starts.
    std::ofstream(settings_file) << json{{"catalog_url", server.url("/library/catalog.yml")}};
    const ScopedEnv child_settings("QUARN_HOTSPOT_SETTINGS", settings_file.string());

    // An older version of a listed package and a stray .bin file are to be removed; mine.zim is to
    // stay although the catalog does not list it.
    write(cache_ / "package_alpha-2023-01.zim", 2000);
    write(cache_ / "stale.bin", 2000);
    write(cache_ / "mine.zim", 1000);
    auto app = make();
    std::string text;
    // In this dialog OK starts the clean and kCustom the wipe.
    DialogSteps steps({{titled(kCacheTitle), [](Gtk::Dialog& d) { d.response(Gtk::RESPONSE_OK); }},
                       answer_message("Cache Operation Completed", text)});
    app->activate_menu_cache();
    ASSERT_EQ(app->tool_operations().size(), 1U);
    EXPECT_EQ(app->tool_operations().front()->cancel_button().get_label(), "Cancel Cleaning...");
    EXPECT_TRUE(run_until([&steps] { return steps.done(); }, 60s));

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(cache_)) {
        left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"mine.zim", "package_alpha-2024-01.zim"}));
    EXPECT_TRUE(text.starts_with(figures_prefix())) << text;
}

// The child is a script that starts a process of its own and waits: Cancel
// must end both, leave no zombie of the child, and show no message.
TEST_F(ToolsCache, CancelEndsTheChildAndWhatItStartedAtOnce) {
    const fs::path script = scratch_.path() / "slow-tool";
    // child.pid is written last, so when it appears the line before it has already been carried
    // out and grandchild.pid is there to be read. The final wait keeps the shell alive until it is
    // cancelled.
    std::ofstream(script) << "#!/bin/sh\nsleep 600 &\necho $! > '" << scratch_ / "grandchild.pid"
                          << "'\necho $$ > '" << scratch_ / "child.pid"
                          << "'\nwait\n";
    fs::permissions(script, fs::perms::owner_all);
    auto options = application_options();
    // Put in place of the built program, so the dialog starts the script as its tool.
    options.tool_program = script;
    auto app = make(std::move(options));

    // A single step: after a Cancel no message is expected, so none is answered.
    DialogSteps steps({{titled(kCacheTitle), [](Gtk::Dialog& d) { d.response(kCustom); }}});
    app->activate_menu_cache();
    ASSERT_EQ(app->tool_operations().size(), 1U);
    auto& operation = *app->tool_operations().front();
    // Taken before the Cancel, as the operation and its record of the child go away afterwards.
    const int pid = operation.child_pid().value_or(-1);
    // Waits for the script to have written its files and for the bar to have moved, so that the
    // screenshot shows an operation under way.
    ASSERT_TRUE(run_until([&] {
        return fs::exists(scratch_.path() / "child.pid") &&
               operation.progress_bar().get_fraction() > 0.3;
    }));
    screenshot_of(operation.dialog(), "tools_cache_running.png");
    const int grandchild = std::stoi(read_text(scratch_.path() / "grandchild.pid"));
    // The shell reports its own id, so equality shows that the script is the direct child and that
    // no process stands between.
    EXPECT_EQ(std::stoi(read_text(scratch_.path() / "child.pid")), pid);

    operation.cancel_button().clicked();
    // Checked with no wait: the click must not return before the child is killed and also reaped,
    // since a zombie still answers signal 0 and would not give ESRCH.
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << "child " << pid << " left";
    // The grandchild is not the test's own child, so another process has to reap it. That may take
    // a moment, hence the polling and the acceptance of a zombie in process_gone().
    EXPECT_TRUE(run_until([grandchild] { return process_gone(grandchild); }, 2s))
        << "grandchild " << grandchild << " left";
    EXPECT_TRUE(run_until([&app] { return app->tool_operations().empty(); }));
    // No completion message follows a Cancel.
    run_until([] { return false; }, 300ms);
    // A hidden message dialog is no failure; a visible one would be the completion message that a
    // Cancel must suppress.
    for (auto* top : Gtk::Window::list_toplevels()) {
        EXPECT_FALSE(dynamic_cast<Gtk::MessageDialog*>(top) != nullptr && top->get_visible());
    }
}

// ---- the SD-card wipe dialog

// The wipe tool's output as it comes through the dialog's pipe (captured
// from `wipe --from-window` on a file too small, and without pkexec).
TEST(ToolsWipe, FailureReasonIsTheToolsOwnWords) {
    // In the first output the "Error:" line wins over the later, more general last line. Without
    // such a line the last line that is not blank is taken, freed of its colour codes and its
    // "[01:02:59]" stamp. No output gives no reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[00;34m[01:02:59] --> Wiping `/tmp/small` SD-card by flashing empty/clean "
         "MBR\x1b[00m\nCall: ['pkexec', 'balena-etcher', '-d', '/tmp/small', 'mbr.img']\nError: "
         "/tmp/small is too small for the image: it holds 4.0 KiB (4096 bytes)\n\x1b[00;31m"
         "[01:02:59] Unable to wipe SD-card at `/tmp/small`\x1b[00m\n",
         "/tmp/small is too small for the image: it holds 4.0 KiB (4096 bytes)"},
        {"\x1b[00;34m[01:02:59] --> Wiping `/dev/sdz` SD-card by flashing empty/clean "
         "MBR\x1b[00m\n\x1b[00;31m[01:02:59] Cannot start pkexec: No such file or "
         "directory\x1b[00m\n\n",
         "Cannot start pkexec: No such file or directory"},
        {"[01:02:59] Unable to wipe SD-card at `/dev/sdz`\n",
         "Unable to wipe SD-card at `/dev/sdz`"},
        {"", ""},
    };
    for (const auto& [output, reason] : cases) {
        EXPECT_EQ(gui::tool_failure_reason(output), reason) << output;
    }
}

// The writer dialog's own writer: the image chosen, a question naming the
// card, the `write` tool as a child, and its end told with the reason.
TEST(ToolsWriter, WritesTheChosenImageOntoTheChosenCard) {
    if (!running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    const std::string standins = fs::path(HOTSPOT_TEST_SUPPORT) / ".." / "standins" / "etcher";
    // The folder goes in front of the existing PATH: its programs are found first, and the
    // ordinary commands remain available to the child, which inherits the variable.
    const ScopedEnv path("PATH", standins + ":" + std::getenv("PATH"));
    const ScopedEnv root_mode("NO_UDISKS", "1");
    ScratchFolder scratch;
    const fs::path backing = scratch.path() / "card";
    // The first MiB is written as zeros and the file is then extended to 16 MiB (16 << 20 is
    // 16777216 bytes). It needs its full size before the loop device is attached to it.
    write_bytes(backing, std::string(1 << 20, '\0'));
    fs::resize_file(backing, 16 << 20);
    const LoopDevice card(backing);
    const std::string small = scratch / "small";
    write_bytes(small, std::string(4096, 'x'));
    const fs::path image = scratch / "school.img";
    // Random content on a card that holds zeros: finding these bytes on the device afterwards can
    // only mean that the image was written.
    const std::string data = random_bytes(1 << 20);
    write_bytes(image, data);

    auto options = application_options();
    // The order of the records matters, because the cases below choose a card by its row: 0 is the
    // loop device, 1 the file of 4096 bytes. The lambda refers to the test's variables, which are
    // declared before the window and so outlive it.
    options.sd_card_query = [&] {
        return std::vector{card_record(card.path(), 16 << 20), card_record(small, 4096)};
    };
    Application app(std::move(options));
    // Takes the place of the file chooser, so no step is needed for picking the image.
    app.choose_image_file = [&] { return std::optional<fs::path>(image); };
    auto& combo = w<Gtk::ComboBox>(app, "sd_card_combobox");
    struct Case {
        int row;
        std::string title;
        std::string text_start;
    };
    // The second image of 1 MiB cannot fit on 4096 bytes, so that case has to end in the failure
    // message with the tool's reason. Just the start of the text is compared, as more of the
    // reason may follow.
    const Case cases[] = {
        {0, "SD Card Written", "school.img was written onto " + card.path()},
        {1, "SD Card Writing Failed",
         "school.img was not written onto " + small + " (" + human_readable_size(4096, false) +
             ", Test_Card_0001).\n\nReason: " + small + " is too small for the image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        combo.set_active(c.row);
        std::string question;
        std::string text;
        bool own_writer_offered = false;
        // Three dialogs in a row: the writer dialog, the question that names the card, and the
        // message at the end of the child process.
        DialogSteps steps({{titled(kWriterTitle),
                            [&](Gtk::Dialog& d) {
                                auto* own = d.get_widget_for_response(2112);
                                // Now that a card is chosen the button has to be enabled; without
                                // one the Etcher test above expects it not to be.
                                own_writer_offered = own != nullptr && own->is_sensitive();
                                d.response(2112);
                            }},
                           {titled("Write the Image onto the SD Card"),
                            [&](Gtk::Dialog& d) {
                                if (c.row == 0) {
                                    screenshot_of(d, "tools_writer_question.png");
                                }
                                question = body_text(d);
                                d.response(Gtk::RESPONSE_OK);
                            }},
                           {titled(c.title), [&](Gtk::Dialog& d) {
                                if (c.row == 1) {
                                    screenshot_of(d, "tools_writer_failed.png");
                                }
                                text = secondary_text(d);
                                d.response(Gtk::RESPONSE_OK);
                            }}});
        w<Gtk::MenuItem>(app, "menu_etcher").activate();
        // The writing goes on in a child after the menu call has returned, so the end is waited
        // for, unlike in the Etcher dialog test.
        EXPECT_TRUE(run_until([&steps] { return steps.done(); }, 60s));
        EXPECT_TRUE(own_writer_offered);
        EXPECT_NE(question.find("Everything on the card " + (c.row == 0 ? card.path() : small)),
                  std::string::npos)
            << question;
        EXPECT_NE(question.find("school.img"), std::string::npos) << question;
        EXPECT_TRUE(text.starts_with(c.text_start)) << text;
    }
    // Compares the first MiB of the device, which is the length of the image. EXPECT_TRUE keeps a
    // failure from printing a megabyte of binary data.
    EXPECT_TRUE(read_bytes(card.path(), 0, 1 << 20) == data);
    // Asks for 8192 bytes though the file had 4096, so that a file that was made longer fails the
    // comparison as well as one that was overwritten.
    EXPECT_EQ(read_bytes(small, 0, 8192), std::string(4096, 'x'));
}

// The card dialog runs the program's wipe tool, which writes through the
// flasher of the data folder (as root, with no elevation) and leaves one FAT
// partition that fills the card; a card too small is a failure.
TEST(ToolsWipe, WipesALoopDeviceAndReportsAWriterFailure) {
    if (!running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    const std::string standins = fs::path(HOTSPOT_TEST_SUPPORT) / ".." / "standins" / "etcher";
    const ScopedEnv path("PATH", standins + ":" + std::getenv("PATH"));
    const ScopedEnv root_mode("NO_UDISKS", "1");
    ScratchFolder scratch;
    const fs::path backing = scratch.path() / "card";
    // Random bytes at the start of the card, where a partition table lies, so that the wipe has
    // something to replace.
    write_bytes(backing, random_bytes(1 << 20));
    fs::resize_file(backing, 16 << 20);
    const LoopDevice card(backing);
    const std::string small = scratch / "small";
    write_bytes(small, std::string(4096, 'x'));

    // Counts how often the list of cards is asked for; it is the test's evidence that the list is
    // refreshed after an operation.
    int queries = 0;
    auto options = application_options();
    options.sd_card_query = [&] {
        ++queries;
        return std::vector{card_record(card.path(), 16 << 20), card_record(small, 4096)};
    };
    Application app(std::move(options));
    auto& combo = w<Gtk::ComboBox>(app, "sd_card_combobox");
    // The model's column that holds the device path, used below to find a card's row.
    const auto device_column = gui::sd_card_columns().columns.at(sd_card_info::get_device_index());
    struct Case {
        std::string device;
        std::string title;
        std::string text;
    };
    // The texts are compared in full here. The second card fails because its 4096 bytes end long
    // before the first MiB (1048576 bytes), after which the partition would begin.
    const Case cases[] = {
        {card.path(), "SD-card Cleaning Completed",
         "Your SD-card (" + card.path() +
             ") has been wiped.\n\nYou now need to unplug then replug your device.\nOnce done, "
             "come back and hit the refresh button."},
        {small, "SD-card Cleaning Failed",
         "You SD-card HAS NOT been wiped.\n\nReason: Unable to wipe SD-card at `" + small +
             "`: The card holds only 4096 bytes: too small for a partition after its first MiB, "
             "so it cannot be the card you mean to wipe\n\nPlease use a different tool to clean "
             "it."},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        // The row is found by its device path, so this test does not rely on the order of the
        // list.
        for (const auto& row : combo.get_model()->children()) {
            if (Glib::ustring(row[device_column]).raw() == c.device) {
                combo.set_active(row);
            }
        }
        ASSERT_TRUE(w<Gtk::Button>(app, "clean_sd_button").get_visible());
        // Taken after the card is chosen and before the click, so that the comparison at the end
        // counts the queries made by the operation itself.
        const int queries_before = queries;
        std::string button;
        std::string text;
        std::string body;
        // Zero is not the Cancel response, so the check below also fails if the step never ran or
        // the dialog has no default button.
        int default_response = 0;
        DialogSteps steps({{titled("Wipe your SD-card clean before for installation"),
                            [&](Gtk::Dialog& d) {
                                if (first) {
                                    screenshot_of(d, "tools_wipe.png");
                                }
                                body = body_text(d);
                                // The default widget is the one that Enter activates; its response
                                // tells which button that is.
                                auto* focus = d.get_default_widget();
                                default_response =
                                    focus != nullptr ? d.get_response_for_widget(*focus) : 0;
                                auto* wipe = dynamic_cast<Gtk::Button*>(
                                    d.get_widget_for_response(Gtk::RESPONSE_OK));
                                button = wipe != nullptr ? wipe->get_label() : "";
                                d.response(Gtk::RESPONSE_OK);
                            }},
                           {titled(c.title), [&](Gtk::Dialog& d) {
                                if (c.device == small) {
                                    screenshot_of(d, "tools_wipe_failed.png");
                                }
                                text = secondary_text(d);
                                d.response(Gtk::RESPONSE_OK);
                            }}});
        w<Gtk::Button>(app, "clean_sd_button").clicked();
        first = false;
        // The click returns while the wipe tool is still running in its child process, so its
        // result message is waited for.
        EXPECT_TRUE(run_until([&steps] { return steps.done(); }, 60s));
        EXPECT_EQ(button, "Wipe " + c.device);
        // The card is named as the list shows it, and Enter does not erase it.
        const std::uint64_t size = c.device == small ? 4096 : 16 << 20;
        EXPECT_NE(body.find("Everything on the card " + c.device + " (" +
                            human_readable_size(static_cast<double>(size), false) +
                            ", Test_Card_0001) will be erased"),
                  std::string::npos)
            << body;
        EXPECT_EQ(default_response, Gtk::RESPONSE_CANCEL);
        EXPECT_EQ(text, c.text);
        EXPECT_GT(queries, queries_before);  // the list was refreshed
    }
    // The tool ran after the dialog's own question, without asking again.
    EXPECT_EQ(expect_wiped_card(card.path(), 16 << 20), "FAT16");
    // Reads past the old end of 4096 bytes, so the refused card is shown to have been neither
    // changed nor extended.
    EXPECT_EQ(read_bytes(small, 0, 8192), std::string(4096, 'x'));
}

}  // namespace
}  // namespace hotspot::testing
