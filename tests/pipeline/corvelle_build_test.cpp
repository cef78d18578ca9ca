/*
 * Checks how build options turn into the variables the guest's playbook reads, and what the two
 * build phases then place and run in the guest. build_extra_vars gives an ordered JSON record and
 * the names of its secret keys. Phase one adds the branding flag to that record and places it with
 * the homepage, branding and catalogs, and phase two places the same record again. A recording
 * guest keeps the files and commands, so no emulator runs. Catalog descriptors and the catalog
 * cache are process-wide, so the fixture sets both before a test and clears them after it.
 */
#include "pipeline/corvelle_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "support/http_server.hpp"
#include "support/recording_guest.hpp"
#include "support/recording_logger.hpp"
#include "support/sample_build_options.hpp"
#include "support/scratch_folder.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::RecordingGuest;
using testing::RecordingLogger;
using testing::ScratchFolder;

const fs::path kCatalogs = fs::path(HOTSPOT_TEST_FIXTURES) / "catalogs";
// The two passwords differ, so a mix-up of the administrator's and the network's would show in the
// comparisons.
constexpr const char* kAdminPassword = "s3cr3t-Admin";
constexpr const char* kWifiPassword = "wifi-Pass-42";

CatalogDocument load_fixture(const std::string& name) {
    std::ifstream in(kCatalogs / name);
    return load_catalog(in);
}

// Returned by value: a test may change its options without touching another test's.
BuildOptions sample_options() {
    return testing::sample_build_options();
}

// items() walks the record in its own order, so the order tests hold only while ExtraVars keeps
// insertion order. Sorted keys would put "admin_account" first instead of "installer_version".
std::vector<std::string> keys_of(const ExtraVars& vars) {
    std::vector<std::string> keys;
    for (const auto& item : vars.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

class CorvelleBuildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The descriptor supplies the name, text and address seen in the variables, while the
        // document itself comes from the cache set below.
        set_catalog_descriptors(
            {{{"Quarn", "Quarn ZIM Content", "http://127.0.0.1:9/catalog.yml"}}});
        set_catalog_cache(Catalogs{load_fixture("valid.yml")});
    }
    // Runs after a failed ASSERT too, so a test that replaced the descriptors or emptied the cache
    // leaves nothing to the next one.
    void TearDown() override {
        set_catalog_cache(std::nullopt);
        set_catalog_descriptors(std::nullopt);
    }
};

TEST_F(CorvelleBuildTest, ExtraVarsKeepTheirOrderWithDefaultAdministrator) {
    const auto [vars, secrets] = build_extra_vars(sample_options());

    // ElementsAre compares position by position: a key added, dropped or moved fails here. There
    // are 25 keys, and "wpa_pass" is not among them because these options carry no Wi-Fi password.
    EXPECT_THAT(
        keys_of(vars),
        ElementsAre("installer_version", "catalogs", "kernel_version", "root_partition_size",
                    "disk_size", "project_name", "hostname", "ssid", "timezone", "wifi_country",
                    "language", "language_name", "kalite_languages", "wikifundi_languages",
                    "aflatoun_languages", "edupi", "edupi_has_resources", "nomad", "mathews",
                    "africatik", "packages", "custom_branding_path", "guest_user", "admin_account",
                    "admin_password"));
    // Secrets are key names, not values. The default password is listed as well, so it is masked
    // like a given one.
    EXPECT_THAT(secrets, ElementsAre("admin_password"));
    EXPECT_EQ(vars["guest_user"], "quarn");
    EXPECT_EQ(vars["installer_version"], "2.4.11");
    // Comparing the dumped text also fixes the order of the inner keys. The local address is built
    // from the descriptor's name, and it is the path where phase one places the catalog.
    EXPECT_EQ(vars["catalogs"].dump(),
              R"([{"name":"Quarn","description":"Quarn ZIM Content",)"
              R"("url":"http://127.0.0.1:9/catalog.yml",)"
              R"("local_url":"file:///var/lib/ansible/catalog_Quarn.yml"}])");
    // The shipped list names no kernel: it is the looked-up image's own.
    EXPECT_TRUE(vars["kernel_version"].is_null());
    // Sizes are in bytes: 6 x 1024^3 here and 16 x 1024^3 for the disk below.
    EXPECT_EQ(vars["root_partition_size"], 6442450944U);
    EXPECT_EQ(vars["disk_size"], 17179869184U);
    EXPECT_EQ(vars["edupi_has_resources"], true);
    EXPECT_EQ(vars["nomad"], false);
    // The folder in the guest where phase one puts logo.png, favicon.png and style.css.
    EXPECT_EQ(vars["custom_branding_path"], "/tmp");
    EXPECT_EQ(vars["admin_account"], "admin");
    EXPECT_EQ(vars["admin_password"], settings().default_admin_password);
    EXPECT_EQ(vars["wifi_country"], "SN");
}

// The bundle reads the key whatever the country: the world regulatory domain
// is an empty text, not a missing key or null.
TEST_F(CorvelleBuildTest, TheWifiCountryIsAlwaysAText) {
    for (const std::string country : {"SN", "FR", ""}) {
        auto options = sample_options();
        options.wifi_country = country;
        const auto vars = build_extra_vars(options).first;
        // These two must be ASSERTs: a const JSON object may not be indexed by a key it lacks.
        ASSERT_TRUE(vars.contains("wifi_country")) << country;
        ASSERT_TRUE(vars["wifi_country"].is_string()) << country;
        EXPECT_EQ(vars["wifi_country"], country);
    }
}

TEST_F(CorvelleBuildTest, GivenAccountAndWifiPasswordKeepTheKeyOrder) {
    auto options = sample_options();
    options.wifi_pwd = kWifiPassword;
    options.admin_account = AdminAccount{"boss", kAdminPassword};
    // The two cleared options end differently: the partition size keeps its key with a null value,
    // the resources turn into a plain false.
    options.root_partition_size.reset();
    options.content.edupi_resources.reset();

    const auto [vars, secrets] = build_extra_vars(options);

    const auto keys = keys_of(vars);
    // One more than with the default options, for "wpa_pass". The check also has to stop the test
    // before the iterator arithmetic below steps back three keys.
    ASSERT_EQ(keys.size(), 26U);
    EXPECT_THAT(std::vector(keys.end() - 3, keys.end()),
                ElementsAre("admin_account", "admin_password", "wpa_pass"));
    EXPECT_THAT(secrets, ElementsAre("admin_password", "wpa_pass"));
    EXPECT_EQ(vars["admin_account"], "boss");
    EXPECT_EQ(vars["admin_password"], kAdminPassword);
    EXPECT_EQ(vars["wpa_pass"], kWifiPassword);
    EXPECT_TRUE(vars["root_partition_size"].is_null());
    EXPECT_EQ(vars["edupi_has_resources"], false);

    // Masking replaces the values of the listed keys and nothing else: keys and order stay, and
    // the login, which is no secret, remains readable.
    const auto shown = public_extra_vars(vars, secrets);
    EXPECT_EQ(keys_of(shown), keys);
    EXPECT_EQ(shown["admin_password"], "****");
    EXPECT_EQ(shown["wpa_pass"], "****");
    EXPECT_EQ(shown["admin_account"], "boss");
}

// The rules accept an empty login; it must not reach the guest's account
// creation as a user named "".
TEST_F(CorvelleBuildTest, EmptyAdministratorLoginGivesTheDefaultAccount) {
    const std::string fallback = settings().default_admin_password;
    // Login and password fall back separately: an empty login with a given password yields "admin"
    // with that password, not the default one.
    const std::vector<std::tuple<AdminAccount, std::string, std::string>> cases = {
        {{"", ""}, "admin", fallback},
        {{"", kAdminPassword}, "admin", kAdminPassword},
        {{"boss", kAdminPassword}, "boss", kAdminPassword},
    };
    for (const auto& [account, login, password] : cases) {
        auto options = sample_options();
        options.admin_account = account;
        const auto vars = build_extra_vars(options).first;
        EXPECT_EQ(vars["admin_account"], login) << account.login << "/" << account.pwd;
        EXPECT_EQ(vars["admin_password"], password) << account.login << "/" << account.pwd;
    }
}

TEST_F(CorvelleBuildTest, PhaseOnePlacesOnlyTheBrandingGiven) {
    ScratchFolder files;
    const fs::path home = files.write("home.html", "<html>home</html>");
    const fs::path logo = files.write("my-logo.png", "LOGO");
    const fs::path icon = files.write("icon.png", "ICON");
    const fs::path css = files.write("look.css", "CSS");
    struct Case {
        Branding branding;
        // Branding lists logo, icon, style sheet, but the expected targets run favicon, logo,
        // style. The names in the guest are fixed, whatever the source files are called:
        // my-logo.png becomes /tmp/logo.png.
        std::vector<std::string> branding_targets;
        bool has_custom_branding;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{logo, std::nullopt, std::nullopt}, {"/tmp/logo.png"}, true},
        {{logo, icon, css}, {"/tmp/favicon.png", "/tmp/logo.png", "/tmp/style.css"}, true},
    };
    for (const auto& c : cases) {
        // Not const, because phase one writes "has_custom_branding" into the record.
        auto [vars, secrets] = build_extra_vars(sample_options());
        RecordingGuest guest;

        run_phase_one(guest, nullptr, vars, secrets, home, c.branding);

        // The full list is compared, so a branding file placed without being given would fail the
        // test. Homepage first, then the branding, then catalog, variables and configuration.
        auto expected = std::vector<std::string>{"/tmp/home.html"};
        expected.insert(expected.end(), c.branding_targets.begin(), c.branding_targets.end());
        expected.insert(expected.end(),
                        {"/var/lib/ansible/catalog_Quarn.yml",
                         "/var/lib/ansible/local/extra_vars.json", "/var/www/home/config.json"});
        EXPECT_EQ(guest.targets("put_file"), expected);
        EXPECT_EQ(guest.file("/tmp/home.html"), "<html>home</html>");
        if (c.branding.logo) {
            EXPECT_EQ(guest.file("/tmp/logo.png"), "LOGO");
        }
        EXPECT_EQ(vars["has_custom_branding"], c.has_custom_branding);
        // The flag must be in the file the guest reads, not just in the record in memory, so it
        // has to be set before the record is placed.
        const auto placed =
            nlohmann::json::parse(*guest.file("/var/lib/ansible/local/extra_vars.json"));
        EXPECT_EQ(placed["has_custom_branding"], c.has_custom_branding);
        // The tasks are listed before the playbook runs, with the same tags in both commands.
        EXPECT_THAT(guest.targets("exec"),
                    ElementsAre(list_tasks_command({"rename", "reconfigure"}),
                                run_playbook_command({"rename", "reconfigure"})));

        // Phase two gets the same record, flag included.
        RecordingGuest third;
        // A fresh guest, so the variables file found in it can only come from phase two.
        run_phase_two(third, nullptr, vars, secrets);
        EXPECT_EQ(nlohmann::json::parse(
                      *third.file("/var/lib/ansible/local/extra_vars.json"))["has_custom_branding"],
                  c.has_custom_branding);
        EXPECT_THAT(third.targets("exec"),
                    ElementsAre(list_tasks_command({"move-content", "seal"}),
                                run_playbook_command({"move-content", "seal"})));
    }
}

TEST_F(CorvelleBuildTest, PhaseOnePlacesTheFetchedCatalogAsYaml) {
    ScratchFolder files;
    auto [vars, secrets] = build_extra_vars(sample_options());
    RecordingGuest guest;

    run_phase_one(guest, nullptr, vars, secrets, files.write("home.html", "x"));

    const auto text = guest.file("/var/lib/ansible/catalog_Quarn.yml");
    // Guards the dereferences below.
    ASSERT_TRUE(text);
    // The accented letter must be written as it is, not as an escape.
    EXPECT_THAT(*text, HasSubstr("name: Wikipédia"));
    std::istringstream in(*text);
    const auto back = load_catalog(in);
    EXPECT_EQ(back["all"]["phet_site"]["version"].Scalar(), "1.2");
    EXPECT_EQ(back["all"].size(), 2U);
    // op.local is the file on the host that was copied in. It must be gone once the phase has
    // returned. The ASSERT above already showed that the catalog was placed, so the loop does meet
    // it.
    for (const auto& op : guest.ops) {
        if (op.target == "/var/lib/ansible/catalog_Quarn.yml") {
            EXPECT_FALSE(fs::exists(op.local));
        }
    }
}

TEST_F(CorvelleBuildTest, PhaseOneWithoutCatalogsFailsBeforeThePlaybook) {
    ScratchFolder empty;
    HttpServer server(empty.path());
    // With the cache emptied, phase one has to fetch the catalog, and the server's folder holds no
    // missing.yml.
    set_catalog_cache(std::nullopt);
    set_catalog_descriptors({{{"Quarn", "Quarn ZIM Content", server.url("/missing.yml")}}});
    // Needs the descriptors only, so it succeeds although the catalog cannot be fetched.
    auto [vars, secrets] = build_extra_vars(sample_options());
    RecordingGuest guest;
    RecordingLogger logger;

    EXPECT_THROW(run_phase_one(guest, &logger, vars, secrets, empty.write("home.html", "x")),
                 std::runtime_error);
    // No command reached the guest, not even the task listing.
    EXPECT_TRUE(guest.targets("exec").empty());
}

TEST(CatalogYaml, BlockStyleKeepsTextsAndNonAscii) {
    // The input is in flow style, so the absence of braces and brackets in the output shows a real
    // conversion to block style.
    std::istringstream in(
        "all: {pkg: {name: \"Ça\", version: '1.2', flag: 'yes', none: '', n: 3, "
        "tags: [a, b]}}\nupdated: 2024-06-01\n");
    const auto doc = load_catalog(in);

    const std::string text = catalog_to_yaml(doc);

    EXPECT_THAT(text, Not(HasSubstr("{")));
    EXPECT_THAT(text, Not(HasSubstr("[")));
    EXPECT_THAT(text, HasSubstr("name: Ça\n"));
    std::istringstream back_in(text);
    const auto back = load_catalog(back_in);
    const YAML::Node pkg = back["all"]["pkg"];
    // Without quotes, 1.2 would read as a number and yes as a truth value, so both must come back
    // as text. The plain 3 must stay unquoted in turn.
    for (const char* key : {"version", "flag"}) {
        EXPECT_TRUE(is_text(pkg[key])) << key << " in\n" << text;
    }
    EXPECT_EQ(pkg["version"].Scalar(), "1.2");
    EXPECT_EQ(pkg["flag"].Scalar(), "yes");
    EXPECT_EQ(pkg["none"].Scalar(), "");
    EXPECT_EQ(pkg["n"].Scalar(), "3");
    EXPECT_FALSE(is_text(pkg["n"]));
    EXPECT_EQ(pkg["tags"][1].Scalar(), "b");
    EXPECT_EQ(back["updated"].Scalar(), "2024-06-01");
}

}  // namespace
}  // namespace hotspot
