// The content chooser: the package store built from the catalogs, the
// language filter, moving packages between the two lists, and the checks
// that guard the chooser (connection and catalogs).
#include <gtest/gtest.h>
#include <gtkmm.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "content/catalog.hpp"
#include "gui/application.hpp"
#include "gui/window_helpers.hpp"
#include "support/app_fixture.hpp"
#include "support/gui_helpers.hpp"
#include "support/scoped_override.hpp"
#include "support/scratch_folder.hpp"
#include "util/humanize.hpp"

namespace hotspot::testing {
namespace {

using gui::zim_columns;

// Sorted by name the rows read Avanti, Bonjour, Colossus, PhET, Wikipédia.
constexpr const char* kCatalog = R"(all:
  wikipedia_fr_all:
    name: Wikipédia français
    description: L'encyclopédie libre
    language: fra
    size: 1073741824
    id: wikipedia_fr_all
    langid: wikipedia_fr
    url: http://mirror.test/wikipedia_fr_all.zim
    sha256sum: aaaa
    type: zim
    version: '2024-01'
  phet_en:
    name: PhET
    description: ''
    language: eng,fra,eng
    size: 1048576
    id: phet_en
    langid: phet_en
    url: http://mirror.test/phet_en.zip
    sha256sum: bbbb
    type: zip
    version: '1.2'
  avanti:
    name: Avanti
    language: xq1,zz9
    size: 1500
    id: avanti
    langid: avanti
    url: http://mirror.test/avanti.zim
    sha256sum: cccc
    type: zim
    version: '3'
  bonjour:
    name: Bonjour
    description: Everyday phrases
    language: eng
    size: 2048
    id: bonjour
    langid: bonjour
    url: http://mirror.test/bonjour.zim
    sha256sum: dddd
    type: zim
    version: '1'
  colossus:
    name: Colossus
    description: Far more than any card holds
    language: spa
    size: 1000000000000
    id: colossus
    langid: colossus
    url: http://mirror.test/colossus.zim
    sha256sum: eeee
    type: zim
    version: '1'
)";

// Each call parses the text again, so the cache override and the application in a test get
// catalogs built separately. The result is a list holding one catalog.
Catalogs small_catalogs() {
    std::istringstream in(kCatalog);
    return {load_catalog(in)};
}

// Rows come in the order the given model yields them. A view's model therefore gives what the list
// shows, after filtering and sorting, while the store gives every row. The texts are raw UTF-8
// bytes, so accented names compare exactly with the literals.
std::vector<std::string> column_texts(const Glib::RefPtr<Gtk::TreeModel>& model,
                                      const Gtk::TreeModelColumn<Glib::ustring>& column) {
    std::vector<std::string> texts;
    for (const auto& row : model->children()) {
        texts.push_back(Glib::ustring(row[column]).raw());
    }
    return texts;
}

// The window over the shipped description with its own language table.
std::unique_ptr<gui::Application> application_with_table(const std::filesystem::path& table) {
    gui::ApplicationOptions options;
    options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
    // The option is on by default. Turning it off keeps the start-up download from running beside
    // a test that supplies its own catalogs.
    options.fetch_catalogs = false;
    options.language_table = table;
    // An empty device list keeps the result independent of the cards plugged into the machine
    // running the test.
    options.sd_card_query = [] { return std::vector<sd_card_info::DeviceRecord>{}; };
    return std::make_unique<gui::Application>(std::move(options));
}

std::vector<std::string> language_list(gui::Application& app) {
    std::vector<std::string> names;
    for (const auto& row :
         app.component().object<Gtk::ListStore>("zim_language_list_store")->children()) {
        // The language store is read by column number, with the name in column 0. The value is
        // fetched into a typed variable because no column record is at hand to give the type.
        Glib::ustring name;
        row.get_value(0, name);
        names.push_back(name.raw());
    }
    return names;
}

// A port nothing listens on: bound, then released.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname then writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    // The outcome is tested only after the close, so the descriptor is released on the failing
    // path too. A failed socket call also ends here, because bind refuses the descriptor -1.
    if (!bound) {
        throw std::runtime_error("cannot bind on the loopback interface");
    }
    // The kernel reports the port in network byte order, so it has to be converted before it can
    // go into a URL.
    return ntohs(address.sin_port);
}

// Answers every request on a loopback port with a 200 and the body, after
// the delay (a slow server).
class OkServer {
  public:
    // The socket is already listening when the constructor returns. A client may connect at once,
    // even before the thread reaches accept, and waits in the backlog of 8.
    explicit OkServer(std::string body = {}, std::chrono::milliseconds delay = {})
        : body_(std::move(body)), delay_(delay), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(address.sin_port);
        // The thread starts last because serve() reads the body, the delay and the socket, which
        // must all be in place by then.
        thread_ = std::thread([this] { serve(); });
    }
    ~OkServer() {
        // The order matters. The flag goes up first so the loop ends after the client in hand,
        // then the shutdown wakes a thread blocked in accept, which fails and returns. The socket
        // is closed only after the join, so the thread never calls accept on a descriptor number
        // that has been freed and perhaps reused.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // The thread holds a pointer to this object and the object owns the socket, so a copy would
    // close the same descriptor twice.
    OkServer(const OkServer&) = delete;
    OkServer& operator=(const OkServer&) = delete;

    // The path is there only to make a plausible address. The server doesn't look at it and gives
    // the same answer for any path.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/library.yml"; }

  private:
    // Clients are served one at a time, and each request waits the full delay. With 400 ms, two
    // requests in a row take at least 800 ms.
    void serve() {
        while (!stopping_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            std::this_thread::sleep_for(delay_);
            // The buffer isn't null-terminated, so the view is given its length of four
            // explicitly. A HEAD request gets the same headers as a GET, including the length of
            // the body, but not the body itself, as HTTP requires.
            const bool head = std::string_view(request, 4) == "HEAD";
            // Content-Length and the closed connection both tell the client where the answer ends.
            // MSG_NOSIGNAL on the send matters when a client has already hung up: the call then
            // fails quietly instead of raising SIGPIPE, which would end the whole test process.
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + (head ? "" : body_);
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string body_;
    std::chrono::milliseconds delay_;
    // The listening socket, owned by this object. It is closed in the destructor once the thread
    // has ended.
    int fd_;
    int port_ = 0;
    // Written by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

// An application over the small catalog, which the free-space update also
// finds in the process's catalog cache.
class Chooser : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = make_application();
        app_->set_catalogs(small_catalogs());
    }
    // The application goes away here, while the cache override and the message recorder are still
    // in place.
    void TearDown() override { app_.reset(); }

    Gtk::TreeView& view(const std::string& id) {
        return app_->component().widget<Gtk::TreeView>(id);
    }
    // This is the model attached to the view, so it holds just the rows the list shows at the
    // moment. Use store_row() to reach a package whatever the filter does.
    Glib::RefPtr<Gtk::TreeModel> model(const std::string& id) { return view(id).get_model(); }
    std::vector<std::string> names(const std::string& id) {
        return column_texts(model(id), zim_columns().name);
    }
    Gtk::Window& chooser() { return app_->component().widget<Gtk::Window>("zim_window"); }

    // Activates a package's row of a list as a double-click does.
    void activate(const std::string& list, const std::string& name) {
        // The path is taken from the view's own model, because a row's position in the filtered
        // list differs from its position in the store. The function returns straight after the
        // activation, since that moves the row out of the model being walked and the loop's
        // iterator can't be relied on afterwards.
        auto& tree = view(list);
        for (const auto& row : tree.get_model()->children()) {
            if (Glib::ustring(row[zim_columns().name]).raw() == name) {
                tree.row_activated(tree.get_model()->get_path(row), *tree.get_column(0));
                return;
            }
        }
        // This failure doesn't stop the test, so the checks that follow it may fail as well.
        ADD_FAILURE() << name << " is not in " << list;
    }

    // Selects exactly these languages; every change runs the filter.
    void select_languages(const std::set<std::string>& wanted) {
        // Clearing first means the filter also runs once with nothing selected, even if the wanted
        // languages were selected already. A name missing from the list is passed over without a
        // failure.
        auto selection = view("zim_language_tree_view").get_selection();
        selection->unselect_all();
        for (const auto& row : model("zim_language_tree_view")->children()) {
            Glib::ustring name;
            row.get_value(0, name);
            if (wanted.contains(name.raw())) {
                selection->select(row);
            }
        }
    }

    // Searches the whole store, including packages the filter hides. An unknown name yields an
    // empty iterator, which must not be dereferenced, so callers have to pass a name from the
    // catalog.
    Gtk::TreeModel::iterator store_row(const std::string& name) {
        for (const auto& row :
             app_->component().object<Gtk::ListStore>("zim_list_store")->children()) {
            if (Glib::ustring(row[zim_columns().name]).raw() == name) {
                return row;
            }
        }
        return {};
    }

    // Members are built in this order and destroyed in reverse. The override is thus active before
    // SetUp creates the application and stays until after it is gone.
    ScopedOverride<std::optional<Catalogs>> cache_{set_catalog_cache, small_catalogs()};
    ErrorMessages errors_;
    std::unique_ptr<gui::Application> app_;
};

TEST_F(Chooser, StoreHoldsOneRowPerPackageInNameOrderWithItsLanguagesListed) {
    ASSERT_TRUE(app_->ensure_catalogs());
    EXPECT_TRUE(app_->zim_store_built());
    EXPECT_TRUE(errors_.shown.empty());

    // The sizes are text here because the store's size column holds text, not a number.
    struct Expected {
        const char* key;
        const char* name;
        const char* description;
        const char* human_size;
        std::set<std::string> languages;
        const char* size;
        const char* type;
        const char* version;
    };
    // Sizes are divided by powers of 1024 and shown with at most two decimals: 1500 / 1024 gives
    // 1.46 KiB, 2048 gives a plain 2 KiB, and 1000000000000 / 1073741824 gives 931.32 GiB. A
    // missing description (Avanti) and an empty one (PhET) both become "none". PhET's codes
    // eng,fra,eng collapse into two languages, and Avanti's two codes match no language, so its
    // set is empty.
    const Expected expected[] = {
        {"avanti", "Avanti", "none", "1.46 KiB", {}, "1500", "zim", "3"},
        {"bonjour", "Bonjour", "Everyday phrases", "2 KiB", {"English"}, "2048", "zim", "1"},
        {"colossus",
         "Colossus",
         "Far more than any card holds",
         "931.32 GiB",
         {"Spanish"},
         "1000000000000",
         "zim",
         "1"},
        {"phet_en", "PhET", "none", "1 MiB", {"English", "French"}, "1048576", "zip", "1.2"},
        {"wikipedia_fr_all",
         "Wikipédia français",
         "L'encyclopédie libre",
         "1 GiB",
         {"French"},
         "1073741824",
         "zim",
         "2024-01"},
    };
    const auto& c = zim_columns();
    const auto store = app_->component().object<Gtk::ListStore>("zim_list_store");
    // The count must be right before the walk below, which advances the row once per expected
    // entry and would otherwise run past the end.
    ASSERT_EQ(store->children().size(), std::size(expected));
    auto row = store->children().begin();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(Glib::ustring((*row)[c.key]).raw(), e.key);
        EXPECT_EQ(Glib::ustring((*row)[c.name]).raw(), e.name);
        EXPECT_EQ(Glib::ustring((*row)[c.description]).raw(), e.description);
        EXPECT_EQ(Glib::ustring((*row)[c.human_size]).raw(), e.human_size);
        const std::shared_ptr<const std::set<std::string>> languages = (*row)[c.languages];
        // A package without languages carries an empty set, not a null pointer. The next line
        // dereferences it.
        ASSERT_TRUE(languages);
        EXPECT_EQ(*languages, e.languages);
        EXPECT_EQ(Glib::ustring((*row)[c.size]).raw(), e.size);
        EXPECT_EQ(Glib::ustring((*row)[c.type]).raw(), e.type);
        EXPECT_EQ(Glib::ustring((*row)[c.version]).raw(), e.version);
        EXPECT_FALSE(bool((*row)[c.chosen]));
        // True for Avanti as well, although it has no language: the flag starts set and changes
        // only when the selection does.
        EXPECT_TRUE(bool((*row)[c.language_passes]));
        ++row;
    }

    // The two wrappers have different C++ types, so the underlying GTK objects are compared. The
    // language view must show the store itself, with no filter or sort model in between.
    EXPECT_EQ(model("zim_language_tree_view")->gobj(),
              GTK_TREE_MODEL(
                  app_->component().object<Gtk::ListStore>("zim_language_list_store")->gobj()));
    EXPECT_EQ(language_list(*app_), (std::vector<std::string>{"English", "French", "Spanish"}));
    // All languages start out selected, which is why the full package list is visible at first.
    EXPECT_EQ(view("zim_language_tree_view").get_selection()->count_selected_rows(), 3);

    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"Avanti", "Bonjour", "Colossus",
                                                                "PhET", "Wikipédia français"}));
    EXPECT_TRUE(names("choosen_zim_tree_view").empty());
    std::vector<std::string> titles;
    for (auto* column : view("zim_tree_view").get_columns()) {
        titles.push_back(column->get_title());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Name", "Size", "Description"}));
}

TEST_F(Chooser, LanguageFilterHidesAvailablePackagesButNeverChosenOnes) {
    ASSERT_TRUE(app_->ensure_catalogs());
    activate("zim_tree_view", "Bonjour");

    // An empty selection hides everything; it doesn't mean that no filter applies. Bonjour stays
    // in the other list although English is no longer selected.
    view("zim_language_tree_view").get_selection()->unselect_all();
    EXPECT_TRUE(names("zim_tree_view").empty());
    EXPECT_EQ(names("choosen_zim_tree_view"), std::vector<std::string>{"Bonjour"});

    // Avanti's codes name no language: it leaves at the first change and
    // stays out even with every language selected again.
    view("zim_language_tree_view").get_selection()->select_all();
    EXPECT_EQ(names("zim_tree_view"),
              (std::vector<std::string>{"Colossus", "PhET", "Wikipédia français"}));

    // One matching language is enough. PhET is listed as English and French, so it passes here and
    // also in the next selection, which leaves French out.
    select_languages({"French"});
    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"PhET", "Wikipédia français"}));
    select_languages({"English", "Spanish"});
    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"Colossus", "PhET"}));

    // A package removed from the chosen list goes back only where the
    // filter lets it.
    select_languages({"French"});
    // Bonjour is English and only French is selected, so it is now in neither list. Selecting
    // English below shows that it was hidden, not lost.
    activate("choosen_zim_tree_view", "Bonjour");
    EXPECT_TRUE(names("choosen_zim_tree_view").empty());
    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"PhET", "Wikipédia français"}));
    select_languages({"English"});
    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"Bonjour", "PhET"}));
}

TEST_F(Chooser, ChoosingAndRemovingMovesRowsAndUpdatesTheFreeSpace) {
    app_->component().widget<Gtk::Stack>("output_stack").set_visible_child("size");
    ASSERT_TRUE(app_->ensure_catalogs());
    const double free_at_first = app_->update_free_space();
    // The steps below choose a package of exactly this size, 1 GiB, and expect a smaller one to be
    // marked as fitting, so a smaller card would make them meaningless.
    ASSERT_GT(free_at_first, 1073741824.0);
    const auto& c = zim_columns();
    // The description cell shows which packages no longer fit.
    EXPECT_EQ(Gdk::RGBA((*store_row("Colossus"))[c.colour]), gui::invalid_rgba());
    EXPECT_EQ(Gdk::RGBA((*store_row("PhET"))[c.colour]), gui::valid_rgba());

    activate("zim_tree_view", "Wikipédia français");
    activate("zim_tree_view", "Bonjour");
    // The chosen list is sorted by name, not by the order of choosing: Wikipédia was activated
    // first but comes second. chosen_zims() follows the same order but returns the catalog keys,
    // not the names.
    EXPECT_EQ(names("choosen_zim_tree_view"),
              (std::vector<std::string>{"Bonjour", "Wikipédia français"}));
    EXPECT_EQ(names("zim_tree_view"), (std::vector<std::string>{"Avanti", "Colossus", "PhET"}));
    EXPECT_EQ(app_->chosen_zims(), (std::vector<std::string>{"bonjour", "wikipedia_fr_all"}));
    EXPECT_EQ(view("zim_tree_view").get_selection()->count_selected_rows(), 0);
    const double free_with_two = app_->update_free_space();
    // The two sizes add up to 1073743872 bytes. The check is an upper bound and not an equality,
    // so the application may set aside more than the bare sizes.
    EXPECT_LE(free_with_two, free_at_first - 1073741824.0 - 2048.0);
    auto& label = app_->component().widget<Gtk::Label>("free_space_label1");
    EXPECT_EQ(label.get_text(), human_readable_size(free_with_two));
    // The form's button says how many are chosen.
    auto& button = app_->component().widget<Gtk::Button>("zim_choose_content_button");
    // The underscore marks the keyboard mnemonic in GTK and is part of the label as get_label
    // returns it.
    EXPECT_EQ(button.get_label(), "Browse the _catalog… (2 chosen)");

    activate("choosen_zim_tree_view", "Wikipédia français");
    EXPECT_EQ(names("choosen_zim_tree_view"), std::vector<std::string>{"Bonjour"});
    EXPECT_EQ(names("zim_tree_view"),
              (std::vector<std::string>{"Avanti", "Colossus", "PhET", "Wikipédia français"}));
    EXPECT_GT(app_->update_free_space(), free_with_two);

    // A package larger than the space left may still be chosen; the labels
    // then say it does not fit.
    EXPECT_FALSE(gui::is_marked_invalid(label));
    activate("zim_tree_view", "Colossus");
    EXPECT_EQ(app_->chosen_zims(), (std::vector<std::string>{"bonjour", "colossus"}));
    EXPECT_TRUE(gui::is_marked_invalid(label));
    // The result goes below zero and isn't clamped, so the size of the shortfall stays visible to
    // callers.
    EXPECT_LT(app_->update_free_space(), 0);

    // The form's reset gives every chosen package back.
    app_->reset_config();
    EXPECT_TRUE(app_->chosen_zims().empty());
    EXPECT_TRUE(names("choosen_zim_tree_view").empty());
    // All five are back, Avanti included, because this test never touches the language selection.
    EXPECT_EQ(names("zim_tree_view").size(), 5U);
    EXPECT_EQ(button.get_label(), "Browse the _catalog…");
}

TEST_F(Chooser, ButtonOpensTheChooserOnceTheCatalogsAreThereAndDoneOrCloseHidesIt) {
    auto& button = app_->component().widget<Gtk::Button>("zim_choose_content_button");
    // Nothing has called ensure_catalogs() in this test, so the click itself must run the check
    // and build the store.
    button.clicked();
    ASSERT_TRUE(app_->zim_store_built());
    EXPECT_TRUE(chooser().get_visible());
    EXPECT_TRUE(errors_.shown.empty());

    app_->component().widget<Gtk::Button>("zim_window_done_button").clicked();
    EXPECT_FALSE(chooser().get_visible());

    // Opening again keeps the store as it was built.
    button.clicked();
    EXPECT_TRUE(chooser().get_visible());
    // Still five rows: a second build that appended to the store would leave ten.
    EXPECT_EQ(app_->component().object<Gtk::ListStore>("zim_list_store")->children().size(), 5U);

    // Closing through the window manager hides it, so it can come back.
    show_and_wait_drawn(chooser());
    chooser().close();
    EXPECT_TRUE(run_until([&] { return !chooser().get_visible(); }));
    // This works only if closing hid the window. A destroyed one could not be shown again.
    button.clicked();
    EXPECT_TRUE(chooser().get_visible());
}

TEST(ChooserCatalogCheck, FailedFetchSaysSoEachTimeAndTheChooserNeverOpens) {
    // An empty cache makes the application turn to the descriptors below, whose only address
    // refuses connections.
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, std::nullopt);
    const ScopedOverride<std::optional<std::vector<CatalogDescriptor>>> descriptors(
        set_catalog_descriptors,
        std::vector<CatalogDescriptor>{
            {"Quarn", "Quarn ZIM Content",
             "http://127.0.0.1:" + std::to_string(closed_port()) + "/library.yml"}});
    ErrorMessages errors;
    auto app = make_application();
    auto& button = app->component().widget<Gtk::Button>("zim_choose_content_button");

    // The second click must try and report again, so the recorder is expected to hold the same
    // message twice, no more and no less.
    button.clicked();
    button.clicked();

    const std::pair<std::string, std::string> failure = {
        "Catalogs Download Failed",
        "Could not download the Content Catalogs. Please check your Internet connection "
        "and/or Proxy Settings (File menu)."};
    EXPECT_EQ(errors.shown, (decltype(errors.shown){failure, failure}));
    EXPECT_FALSE(app->catalogs_present());
    EXPECT_FALSE(app->zim_store_built());
    EXPECT_FALSE(app->component().widget<Gtk::Window>("zim_window").get_visible());
}

TEST(ChooserCatalogCheck, ButtonSaysWhenTheStartUpFetchFailed) {
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, std::nullopt);
    const ScopedOverride<std::optional<std::vector<CatalogDescriptor>>> descriptors(
        set_catalog_descriptors,
        std::vector<CatalogDescriptor>{
            {"Quarn", "Quarn ZIM Content",
             "http://127.0.0.1:" + std::to_string(closed_port()) + "/library.yml"}});
    ErrorMessages errors;
    // The start-up fetch is left on here, as by default, because it is what this test observes.
    gui::ApplicationOptions options;
    options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
    options.sd_card_query = [] { return std::vector<sd_card_info::DeviceRecord>{}; };
    gui::Application app(std::move(options));
    auto& button = app.component().widget<Gtk::Button>("zim_choose_content_button");
    // Told by the fetch thread through the main loop, with no click.
    EXPECT_TRUE(
        run_until([&] { return std::string(button.get_label()).ends_with(" (not downloaded)"); }));
    EXPECT_NE(std::string(button.get_tooltip_text()).find("proxy settings"), std::string::npos);
    EXPECT_TRUE(errors.shown.empty());  // silent until the button is pressed
}

TEST(ChooserCatalogCheck, ButtonWaitsForTheStartUpFetchAndThenOpensTheChooser) {
    // Every package complete: the fetch checks one drawn at random.
    const OkServer server(R"(all:
  bonjour:
    name: Bonjour
    description: Everyday phrases
    language: eng
    size: 2048
    id: bonjour
    langid: bonjour
    url: http://mirror.test/bonjour.zim
    sha256sum: dddd
    type: zim
    version: '1'
  phet_en:
    name: PhET
    description: Simulations
    language: eng,fra
    size: 1048576
    id: phet_en
    langid: phet_en
    url: http://mirror.test/phet_en.zip
    sha256sum: bbbb
    type: zip
    version: '1.2'
)",
                          std::chrono::milliseconds(400));
    // Without a cached copy, the catalogs can come only from the slow server above.
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, std::nullopt);
    const ScopedOverride<std::optional<std::vector<CatalogDescriptor>>> descriptors(
        set_catalog_descriptors,
        std::vector<CatalogDescriptor>{{"Quarn", "Quarn ZIM Content", server.url()}});
    ErrorMessages errors;
    gui::ApplicationOptions options;
    options.ui_file = std::string(HOTSPOT_DATA_DIR) + "/ui.glade";
    options.sd_card_query = [] { return std::vector<sd_card_info::DeviceRecord>{}; };
    // The rest of the test depends on this default. If it changed, no fetch would start and the
    // label check below would fail for an unclear reason.
    ASSERT_TRUE(options.fetch_catalogs);
    gui::Application app(std::move(options));
    auto& button = app.component().widget<Gtk::Button>("zim_choose_content_button");
    // Read right after construction, with no turn of the main loop in between. The server holds
    // each answer back for 400 ms, so the fetch is still under way.
    const std::string label = button.get_label();
    EXPECT_TRUE(label.ends_with(" (downloading)")) << label;

    // The click returns only once the catalogs have arrived and the chooser is open, which is why
    // the checks below follow directly, without run_until.
    button.clicked();

    // The suffix " (downloading)" is 14 characters long. Size and cut both count bytes, which is
    // right because the suffix is plain ASCII, whatever stands before it.
    EXPECT_EQ(button.get_label(), label.substr(0, label.size() - 14));
    EXPECT_TRUE(errors.shown.empty());
    EXPECT_TRUE(app.catalogs_present());
    EXPECT_TRUE(app.component().widget<Gtk::Window>("zim_window").get_visible());
    EXPECT_EQ(column_texts(app.component().widget<Gtk::TreeView>("zim_tree_view").get_model(),
                           zim_columns().name),
              (std::vector<std::string>{"Bonjour", "PhET"}));
    EXPECT_EQ(language_list(app), (std::vector<std::string>{"English", "French"}));
}

TEST(ChooserConnectionCheck, NamesTheProtocolThatFailed) {
    OkServer server;
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/library";
    const std::string text =
        "Unable to contact Quarn Server.\nPlease check your Internet Connection and/or Proxy "
        "Settings (from the File menu).";
    struct Case {
        std::string http;
        std::string https;
        std::optional<std::string> failed;
    };
    const Case cases[] = {
        {closed, server.url(), "HTTP"},
        {server.url(), closed, "HTTP"},
        {server.url(), "https://127.0.0.1:" + std::to_string(closed_port()) + "/contents.json",
         "HTTPS"},
        {server.url(), server.url(), std::nullopt},
    };
    auto app = make_application();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.http + " " + c.https);
        // A fresh recorder for each case keeps one case's message out of the next one's
        // comparison. The application is shared, so the addresses set below must be read anew on
        // each call.
        ErrorMessages errors;
        app->connection_test_urls = std::pair{c.http, c.https};
        EXPECT_EQ(app->ensure_connection(), !c.failed);
        if (c.failed) {
            EXPECT_EQ(
                errors.shown,
                (decltype(errors.shown){{"Internet Connection Failed (" + *c.failed + ")", text}}));
        } else {
            EXPECT_TRUE(errors.shown.empty());
        }
    }
}

TEST(ChooserLanguageTable, AnUnreadableTableLeavesEveryPackageWithoutLanguage) {
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, small_catalogs());
    ErrorMessages errors;
    auto app = application_with_table("/nonexistent/iso_639-3.json");
    app->set_catalogs(small_catalogs());

    ASSERT_TRUE(app->ensure_catalogs());

    // With no table, no code can be turned into a name, so there is nothing to list. The packages
    // themselves are still all in the store, and the user gets no error message.
    EXPECT_TRUE(language_list(*app).empty());
    const auto store = app->component().object<Gtk::ListStore>("zim_list_store");
    EXPECT_EQ(store->children().size(), 5U);
    for (const auto& row : store->children()) {
        const std::shared_ptr<const std::set<std::string>> names = row[zim_columns().languages];
        ASSERT_TRUE(names);
        EXPECT_TRUE(names->empty());
    }
    EXPECT_TRUE(errors.shown.empty());
}

// A large catalog builds whole, its languages gathered once each (its time
// is bench/window.sh's).
TEST(ChooserStoreBuild, FiveThousandPackagesBuildWhole) {
    // Declared before the application, so the folder with the table outlives it.
    ScratchFolder folder;
    // A table of just three languages makes the expected list independent of the one installed on
    // the machine.
    const auto table =
        folder.write("iso_639-3.json", R"({"639-3": [{"alpha_3": "eng", "name": "English"},
                                        {"alpha_3": "fra", "name": "French"},
                                        {"alpha_3": "spa", "name": "Spanish"}]})");
    const Catalogs catalogs = make_catalogs(5000);
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, catalogs);
    ErrorMessages errors;
    auto app = application_with_table(table);
    app->set_catalogs(catalogs);
    ASSERT_TRUE(app->ensure_catalogs());
    EXPECT_EQ(app->component().object<Gtk::ListStore>("zim_list_store")->children().size(), 5000U);
    // Thousands of packages share these languages, yet each name must appear once, in alphabetical
    // order.
    EXPECT_EQ(language_list(*app), (std::vector<std::string>{"English", "French", "Spanish"}));
}

TEST(ChooserScreenshot, LanguageFilterWithTwoPackagesChosen) {
    const Catalogs catalogs = make_catalogs(60);
    const ScopedOverride<std::optional<Catalogs>> cache(set_catalog_cache, catalogs);
    ErrorMessages errors;
    auto app = make_application();
    app->set_catalogs(catalogs);
    app->component().widget<Gtk::Button>("zim_choose_content_button").clicked();
    ASSERT_TRUE(app->zim_store_built());

    auto& languages = app->component().widget<Gtk::TreeView>("zim_language_tree_view");
    auto selection = languages.get_selection();
    selection->unselect_all();
    const auto rows = languages.get_model()->children();
    ASSERT_EQ(rows.size(), 3U);
    // Leaves the middle one of the three languages unselected, so the picture shows both states.
    for (const std::size_t index : {0U, 2U}) {
        selection->select(rows[index]);
    }
    auto& available = app->component().widget<Gtk::TreeView>("zim_tree_view");
    // Three rows are the least the loop below can work with. Each activation takes the second row
    // away, so from A, B, C it takes B and then C, which has moved up to the same position.
    ASSERT_GE(available.get_model()->children().size(), 3U);
    for (int i = 0; i < 2; ++i) {
        available.row_activated(Gtk::TreeModel::Path("1"), *available.get_column(0));
    }
    ASSERT_EQ(app->chosen_zims().size(), 2U);

    auto& chooser = app->component().widget<Gtk::Window>("zim_window");
    show_and_wait_drawn(chooser);
    // A window that was never painted would have hardly any colours, so this catches an empty
    // picture without comparing pixels.
    EXPECT_GT(colour_count(screenshot(chooser, "chooser-language-filter.png")), 2U);
}

}  // namespace
}  // namespace hotspot::testing
