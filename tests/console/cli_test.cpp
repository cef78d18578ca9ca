/*
 * Runs the console installer as a separate process and checks what it prints, the status it ends
 * with and what it leaves in its build folder. The shared fixture makes a data folder, a catalog
 * served over loopback and a settings file that points to it; a test passes options or a JSON
 * configuration to the tool and searches the captured text. Runs that would build are stopped when
 * the countdown text appears, so that text doubles as proof that the checks were passed, and its
 * absence as proof of a refusal. Two tests let the countdown run out to reach the failing
 * download, and one calls the image size calculation directly, without a process.
 */
#include "console/cli.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/build_needs.hpp"
#include "support/card_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/run_program.hpp"
#include "support/scratch_folder.hpp"
#include "util/files.hpp"
#include "util/rules.hpp"

namespace hotspot::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Must match the tool's wording exactly. It is the cue on which run() interrupts, the end mark of
// the block that configuration() cuts out, and the text that refused runs must not contain.
constexpr const char* kCountdown = "Installer will start in (5) seconds.";

// The console installer run as a process, with a data folder whose master
// image needs 2 GB and a loopback catalog holding a small ZIM package and a
// 6 GB site. Runs that pass every check are interrupted during the countdown.
class CliTool : public ::testing::Test {
  protected:
    // The order matters at the end: the settings file holds the server's URL, so the server has to
    // exist before that file can be written. The data folder has to be complete before a test
    // calls run(), as the tool is given its path in the environment.
    void SetUp() override {
        fs::create_directories(data_.path() / "data");
        fs::create_symlink("/etc/ssl/certs/ca-certificates.crt",
                           data_.path() / "data" / "ca-certificates.crt");
        // The expanded size of 2,000,000,000 bytes is what makes "2 GB" the lower limit in the
        // size tests. Its URL goes to a loopback port where the tests count on nobody listening:
        // the runs that get past the countdown expect the connection to be refused at once, with
        // no network needed.
        json contents = {{"hotspot_master_image",
                          {{"url", "http://127.0.0.1:9/master.zip"},
                           {"name", "master.zip"},
                           {"checksum", std::string(64, '0')},
                           {"archive_size", 1000},
                           {"expanded_size", 2000000000},
                           {"root_partition_size", 1000000000}}}};
        // Each entry is 1000 bytes packed and 2000 unpacked, which a plan shows as "1 KB" and
        // which is too little to move the gigabyte figures expected below. The name equals the
        // key, so a plan's file column shows the key itself, such as kalite_videos_fr.
        for (const char* key :
             {"raspbian_image", "nomad_zip", "mathews_apk", "africatik_all", "aflatoun_content",
              "aflatoun_langpack_fr", "aflatoun_langpack_en", "kalite_langpack_fr",
              "kalite_langpack_es", "kalite_videos_fr", "kalite_videos_es"}) {
            contents[key] = {{"url", std::string("http://127.0.0.1:9/") + key},
                             {"name", key},
                             {"checksum", std::string(64, '0')},
                             {"archive_size", 1000},
                             {"expanded_size", 2000}};
        }
        std::ofstream(data_.path() / "data" / "contents.json") << contents.dump(4);
        fs::create_directory_symlink(
            fs::path(HOTSPOT_TEST_FIXTURES) / ".." / ".." / "data" / "corvelle",
            data_.path() / "data" / "corvelle");
        // Completes the data folder with what the tool looks for on the machine before a build.
        // The test of a machine that lacks something starts from this complete state and then
        // takes vexpress-boot and qemu-img away.
        add_build_needs(data_.path() / "data");

        fs::create_directories(web_.path() / "library");
        // The temporary stream closes at the end of the statement, so the catalog is fully on disk
        // before a run asks for it. Tests that need other packages overwrite this same file before
        // they call run().
        std::ofstream(web_.path() / "library" / "orvanel.yml")
            << "all:\n" + package("wikipedia", "zim", 12) + package("bigsite", "zip", 6000000000);
        server_ = std::make_unique<HttpServer>(web_.path());
        settings_file_ = data_.write(
            "settings.json", json{{"catalog_url", server_->url("/library/orvanel.yml")}}.dump());
    }

    // Gives one catalog entry as YAML text, to be appended after "all:\n": two blanks before the
    // id and four before its fields, so the nesting depends on the exact blanks. Plans name the
    // file from id and type, wikipedia and zim giving wikipedia.zim. The size is a long, and
    // values such as 6000000000 need it to have 64 bits.
    static std::string package(const std::string& id, const std::string& type, long size) {
        return "  " + id + ":\n    name: " + id + "\n    description: d\n    version: '2024-01'\n" +
               "    language: eng\n    id: " + id + "\n    url: http://127.0.0.1:9/" + id +
               "\n    sha256sum: " + std::string(64, 'a') + "\n    type: " + type +
               "\n    langid: " + id + "\n    size: " + std::to_string(size) + "\n";
    }

    // Runs `cli` in the build folder's parent with the build folder given,
    // interrupting the countdown. The data partition would be reached in
    // root mode: this machine may have no UDisks2 service.
    ProgramResult run(std::vector<std::string> args, const std::string& settings = "") {
        // The program and its subcommand go in front of the test's options, the build folder
        // behind them. Placed last, `--build-dir` also closes an option that takes several values,
        // such as `--zim-install a b`. A folder the caller already gave is kept.
        args.insert(args.begin(), {HOTSPOT_EXECUTABLE, "cli"});
        if (std::find(args.begin(), args.end(), "--build-dir") == args.end()) {
            args.insert(args.end(), {"--build-dir", build_.path().string()});
        }
        // The fixed time zone makes the defaults the same on each machine: Europe/Paris is what
        // leads to the expected country FR. The last argument is the text at which the run is
        // interrupted, so a run that passes its checks ends with status 130, the shell's 128 plus
        // 2 for SIGINT.
        return run_program(
            args,
            {{"QUARN_HOTSPOT_DATA_DIR", (data_.path() / "data").string()},
             {"QUARN_HOTSPOT_SETTINGS", settings.empty() ? settings_file_ : settings},
             {"TZ", "Europe/Paris"},
             {"NO_UDISKS", "1"}},
            kCountdown);
    }

    std::string config_file(const json& config) {
        // The counter gives each configuration of one test its own file, config-1.json,
        // config-2.json and so on, so a later case does not overwrite an earlier one. The fixture
        // is made anew for each test, so the numbers start again at 1.
        return data_.write("config-" + std::to_string(++configs_) + ".json", config.dump(4));
    }

    // The print-out without the line naming the configuration file.
    static std::string configuration(const std::string& out) {
        // Cuts from the heading to the countdown text, so a run that stopped before the countdown
        // yields "(none)". Two refused runs would therefore compare equal, and a test that
        // compares two blocks must also check a status.
        const auto begin = out.find("Configuration:\n");
        const auto end = out.find(kCountdown);
        if (begin == std::string::npos || end == std::string::npos) {
            return "(none)";
        }
        const std::string block = out.substr(begin, end - begin);
        // A dot does not match a newline in this regex grammar, so exactly the one line goes.
        // Without this, a run with a configuration file could not equal a run with options only,
        // which has no such file to name.
        return std::regex_replace(block, std::regex("  config: +.*\n"), "");
    }

    static std::string field(const std::string& out, const std::string& name) {
        std::smatch m;
        // Must be a named variable: the match holds iterators into this string, and the captured
        // text is copied out of it on return.
        const std::string block = configuration(out);
        // The leading newline and two blanks tie the name to the start of a line, so "size" does
        // not match inside "qemu_size". The heading's own newline serves the first field. The name
        // goes into the pattern unescaped and so must hold no regex signs.
        if (std::regex_search(block, m, std::regex("\n  " + name + ": +(.*)\n"))) {
            return m[1];
        }
        return "(missing)";
    }

    // The build folder starts empty, so tests can tell exactly what a run left there. The server
    // is declared after the web folder and is thus destroyed first: it stops before the files it
    // serves are removed.
    ScratchFolder build_, data_, web_;
    std::unique_ptr<HttpServer> server_;
    std::string settings_file_;
    int configs_ = 0;
};

TEST_F(CliTool, DefaultsAndComputedSizesInThePrintOut) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // Each case lists only the fields it is about. The sizes follow from one another: the 4 GB
    // card holds 97 % of its name, 3,880,000,000 bytes, which is the image's size with `--shrink
    // no`. Shrunk, the image takes only the whole gigabytes needed, 2,000,000,000. The emulator's
    // size is a power of two: both 3 GB and 4 GB lead to 4 GiB, 4,294,967,296 bytes.
    const std::vector<Case> cases = {
        {{},
         {{"name", "Quarn"},
          {"timezone", "Europe/Paris"},
          {"wifi_country", "FR (the time zone's)"},
          {"language", "en"},
          {"wifi_pwd", "None"},
          {"kalite", "[]"},
          // The smallest card that takes the master image's 2 GB.
          {"size",
           "4000000000 (the smallest card size that holds the master image and the "
           "content)"},
          {"shrink", "yes"},
          {"ram", "2G"},
          {"admin_account", "[admin, ****]"},
          {"qemu_size", "4294967296"},
          // 1.77 GB for the master's root and margins, rounded up.
          {"physical_size", "2000000000"},
          {"human_size", "2 GB"}}},
        {{"--shrink", "no"}, {{"physical_size", "3880000000"}}},
        {{"--ram", "512m"}, {{"ram", "512m"}}},
        // A code typed in lower case means the same country.
        {{"--wifi-country", "sn"}, {{"wifi_country", "SN"}}},
        {{"--timezone", "Africa/Dakar"}, {{"wifi_country", "SN (the time zone's)"}}},
        {{"--timezone", "UTC"},
         {{"wifi_country", "None (the time zone has no country: the world regulatory domain)"}}},
        {{"--size", "3GB"}, {{"physical_size", "2000000000"}, {"qemu_size", "4294967296"}}},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        for (const auto& [name, value] : c.fields) {
            EXPECT_EQ(field(r.out, name), value) << name << "\n" << r.out << r.err;
        }
    }
}

TEST_F(CliTool, InterruptDuringCountdownBuildsNothing) {
    // Both passwords keep to the tool's rules, so the run gets as far as the countdown. They are
    // also unusual enough that finding one in the output can only mean it was printed.
    const auto r = run({"--wifi-pwd", "swordfish-42", "--admin-account", "boss", "hunter-2222"});
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find(kCountdown), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting..."), std::string::npos) << r.out;
    // Only the cache folder was made; the passwords never showed.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(build_.path())) {
        entries.push_back(e.path().filename().string());
    }
    // Comparing the whole list, not searching it, makes a leftover image or temporary file fail
    // the test too.
    EXPECT_EQ(entries, std::vector<std::string>{"quarn-hotspot.cache"});
    EXPECT_TRUE(fs::is_empty(build_.path() / "quarn-hotspot.cache"));
    EXPECT_EQ(field(r.out, "wifi_pwd"), "****");
    EXPECT_EQ(field(r.out, "admin_account"), "[boss, ****]");
    // Both streams are searched, as a message on the error stream would reveal a password just as
    // well as the print-out.
    for (const char* secret : {"swordfish-42", "hunter-2222"}) {
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
    }
}

TEST_F(CliTool, UnreachableMasterImageEndsTheBuildWithStatusOne) {
    // Calls the program directly because run() would interrupt it at the countdown. Here the five
    // seconds really pass, the build starts, and its first download fails against the closed port.
    const auto r =
        run_program({HOTSPOT_EXECUTABLE, "cli", "--root", "--build-dir", build_.path().string()},
                    {{"QUARN_HOTSPOT_DATA_DIR", (data_.path() / "data").string()},
                     {"QUARN_HOTSPOT_SETTINGS", settings_file_},
                     {"TZ", "Europe/Paris"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const auto started = r.out.find("\nStarting...\n");
    const auto failed = r.out.find("Failed to download base image.");
    const auto summary = r.out.find("*** DURATIONS SUMMARY ***");
    // A text that is not found gives npos, the largest value, so the order of the checks counts.
    // `started` is proven first. If `failed` were npos, the second comparison would fail, as
    // nothing is larger. A missing summary would pass both comparisons, so it has a check of its
    // own.
    ASSERT_NE(started, std::string::npos) << r.out;
    EXPECT_LT(started, failed) << r.out;
    EXPECT_LT(failed, summary) << r.out;
    EXPECT_NE(summary, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 5  4  3  2  1 "), std::string::npos) << r.out;
    // The failed build may leave its cache folder but no image or other working file beside it.
    for (const auto& e : fs::directory_iterator(build_.path())) {
        EXPECT_EQ(e.path().filename(), "quarn-hotspot.cache");
    }
}

// What a person sees: on a terminal coloured lines; in a pipe or a file no
// escape sequences; the programs called only with --verbose.
TEST_F(CliTool, ColoursOnATerminalOnlyAndCallsOnlyWhenVerbose) {
    // No interrupt text is given in this test either, so the two builds wait out the countdown and
    // go on to the refused download, where the first external program is called.
    const std::map<std::string, std::string> env = {
        {"QUARN_HOTSPOT_DATA_DIR", (data_.path() / "data").string()},
        {"QUARN_HOTSPOT_SETTINGS", settings_file_},
        {"TZ", "Europe/Paris"}};
    const std::vector<std::string> build = {HOTSPOT_EXECUTABLE, "cli", "--root", "--build-dir",
                                            build_.path().string()};
    const auto piped = run_program(build, env);
    EXPECT_EQ(piped.status, 1) << piped.out << piped.err;
    // The escape character starts each terminal colour sequence, so its absence from both streams
    // rules out colours of any kind.
    EXPECT_EQ((piped.out + piped.err).find('\x1b'), std::string::npos) << piped.out;
    EXPECT_TRUE(
        std::regex_search(piped.out, std::regex(R"(\n\[\d\d:\d\d:\d\d\] --> Retrieving base )"
                                                R"(image file\n)")))
        << piped.out;
    EXPECT_THAT(piped.out, ::testing::HasSubstr("Failed to download base image.\n127.0.0.1:9 "
                                                "refused the connection"));
    EXPECT_EQ(piped.out.find("aria2c --dir="), std::string::npos) << piped.out;

    std::vector<std::string> verbose_build = build;
    verbose_build.emplace_back("--verbose");
    const auto verbose = run_program(verbose_build, env);
    EXPECT_EQ(verbose.status, 1) << verbose.out << verbose.err;
    // The slash in front shows that the program is printed with its path. The quiet run above is
    // searched without the slash, so no form of the call may appear there.
    EXPECT_THAT(
        verbose.out,
        ::testing::HasSubstr("/aria2c --dir=" + (build_.path() / "quarn-hotspot.cache").string()));

    // `script` gives the tool a terminal: the catalogs' failure is red there.
    const std::string line = fmt::format("{} cli --plan", HOTSPOT_EXECUTABLE);
    const auto unreachable = data_.write(
        "unreachable.json", R"({"catalog_url": "http://127.0.0.1:9/library/orvanel.yml"})");
    auto offline_env = env;
    offline_env["QUARN_HOTSPOT_SETTINGS"] = unreachable;
    // Of the options, -q keeps `script` itself quiet, -e passes on the command's status and -c
    // gives the command; the recording goes to /dev/null. On a terminal both streams of the tool
    // arrive as one, so an error message is found in `out` as well.
    const auto offline = run_program({"/usr/bin/script", "-qec", line, "/dev/null"}, offline_env);
    EXPECT_THAT(offline.out, ::testing::HasSubstr("\x1b[00;31m[")) << offline.out;
    EXPECT_THAT(offline.out, ::testing::HasSubstr("refused the connection")) << offline.out;
}

TEST_F(CliTool, ConfigurationFileFormsMatchTheirOptions) {
    // A real file is needed: the tool refuses a resources path that does not exist, and the run
    // would then never print its configuration.
    const std::string resources = data_.write("resources.zip", "PK fake resources");
    struct Case {
        json config;
        std::vector<std::string> with_config;  // options beside --config
        std::vector<std::string> options;      // the same choices as options only
    };
    // Each case pairs a file with the options that should mean the same. In the second, the typed
    // name and country beat the file's, "yes" and "no" stand for booleans, and a `zims` that is no
    // list counts as no packages. In the third, an unprotected WiFi drops its password and an
    // administrator without one gives the default account, so no options remain. The last file has
    // an array at its top level and changes nothing.
    const std::vector<Case> cases = {
        // What the window writes.
        {{{"project_name", "Biblio"},
          {"language", "fr"},
          {"timezone", "Africa/Dakar"},
          {"wifi_country", "GM"},
          {"wifi_password", nullptr},
          {"admin_account", {{"login", "boss"}, {"password", "hunter-2222"}}},
          {"size", "16 GB"},
          {"content",
           {{"zims", {"wikipedia"}},
            {"kalite", {"fr", "es"}},
            {"wikifundi", json::array()},
            {"aflatoun", true},
            {"edupi", false},
            {"edupi_resources", resources},
            {"nomad", true},
            {"mathews", false},
            {"africatik", true}}}},
         {},
         {"--name",
          "Biblio",
          "--language",
          "fr",
          "--timezone",
          "Africa/Dakar",
          "--wifi-country",
          "GM",
          "--admin-account",
          "boss",
          "hunter-2222",
          "--size",
          "16GB",
          "--zim-install",
          "wikipedia",
          "--kalite",
          "fr",
          "es",
          "--aflatoun",
          "yes",
          "--edupi",
          "no",
          "--edupi-resources",
          resources,
          "--nomad",
          "yes",
          "--mathews",
          "no",
          "--africatik",
          "yes"}},
        // The forms only readers accept; the command line wins over the file.
        {{{"project_name", "Other"},
          {"wifi", {{"password", "swordfish-42"}}},
          {"wifi_password", "ignored-pwd"},
          {"wifi_country", "FR"},
          {"size", 9000000000LL},
          {"content", {{"edupi", "yes"}, {"nomad", "no"}, {"zims", "not a list"}}}},
         {"--name", "Biblio", "--wifi-country", "sn"},
         {"--name", "Biblio", "--wifi-pwd", "swordfish-42", "--size", "9GB", "--edupi", "yes",
          "--wifi-country", "SN"}},
        // The window writes an empty country when none was typed.
        {{{"wifi_country", ""},
          {"wifi", {{"protected", false}, {"password", "swordfish-42"}}},
          {"admin_account", {{"login", "boss"}, {"password", nullptr}}}},
         {},
         {}},
        {json::array({{{"project_name", "Biblio"}}}), {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> with_config = c.with_config;
        with_config.insert(with_config.end(), {"--config", config_file(c.config)});
        const auto from_file = run(with_config);
        const auto from_options = run(c.options);
        // Passwords print as ****, so for them the comparison sees whether one is set, not its
        // text.
        EXPECT_EQ(configuration(from_file.out), configuration(from_options.out))
            << c.config.dump() << "\n"
            << from_file.out << from_file.err;
        // Shows that the countdown was reached, so the blocks compared above were real ones and
        // not "(none)" twice.
        EXPECT_EQ(from_file.status, 130) << from_file.err;
    }
}

TEST_F(CliTool, BrandingIsDecodedIntoATemporaryFolderRemovedAtTheEnd) {
    const json config = {{"branding",
                          {{"logo", {{"fname", "logo.png"}, {"data", "bm90IGEgcmVhbCBwbmc="}}},
                           {"favicon", {{"fname", "favicon.ico"}, {"data", "***"}}},
                           {"css", {{"fname", "style.css"}, {"data", "Ym9keSB7fQ=="}}}}}};
    // The paths are read from the print-out after the process has ended. This run ends by
    // interrupt, so the removal checked below has to happen on that way out too.
    const auto r = run({"--config", config_file(config)});
    EXPECT_EQ(field(r.out, "favicon"), "None") << r.out;  // not Base64: left out
    const fs::path logo = field(r.out, "logo");
    const fs::path css = field(r.out, "css");
    EXPECT_EQ(logo.filename(), "logo.png") << r.out;
    EXPECT_EQ(css.filename(), "style.css") << r.out;
    // The tool and this test need not share a working folder. Only an absolute path makes the two
    // existence checks below look where the tool put its files.
    EXPECT_TRUE(logo.is_absolute());
    EXPECT_FALSE(fs::exists(logo.parent_path()));
    EXPECT_FALSE(fs::exists(css.parent_path()));
}

TEST_F(CliTool, ChecksStopWithTheirMessageAndStatus) {
    struct Case {
        std::vector<std::string> args;
        json config;  // written to a file and given with --config unless null
        int status;
        std::string out_has;
        std::string err_has;
    };
    // Status 1 stands for a bad value or something missing, 3 for a size that cannot hold the
    // image. A number means different things by its source: 17 in a file is 17 bytes and too
    // small, while a typed 16 without a unit is refused as malformed. An 8 GB card holds 7.76 GB,
    // less than the 8.62 GB that bigsite needs. The emulator's image for 100 TB, about 90.9 TiB,
    // goes up to the next power of two, 128 TiB.
    const std::vector<Case> cases = {
        {{"--kalite", "de"}, nullptr, 1, "", "de"},
        {{"--zim-install", "nope"}, nullptr, 1, "", "nope"},
        {{"--size", "lots"}, nullptr, 1, "Unable to understand required size (lots)", ""},
        {{"--size", "1GB"}, nullptr, 3, "", "image size can not be under 2 GB\n"},
        {{}, {{"size", 17}}, 3, "", "image size can not be under 2 GB\n"},
        {{"--zim-install", "bigsite", "--size", "8GB"},
         nullptr,
         3,
         "",
         "image size (8 GB/7.76 GB) is not large enough for the content (8.62 GB)\n"},
        // A bare number is bytes, never what was meant: its rule, not a size message.
        {{"--size", "16"},
         nullptr,
         1,
         "Invalid argument for `size`: a size is a number followed by its unit, such as 16GB; "
         "KB, MB, GB and TB are powers of 1000, KiB, MiB, GiB and TiB powers of 1024\n",
         ""},
        // The emulator's image alone is larger than the free space.
        {{"--size", "100TB"}, nullptr, 1, "", ") to build image (128 TiB"},
        // Each input error names the input, then its rule.
        {{"--name", "bad name!"},
         nullptr,
         1,
         "Invalid argument for `name`: a name is 1 to 64 characters, each an ASCII letter, a "
         "digit, \"-\" or a blank\n",
         ""},
        // The file's values pass the same checks; a password must be text.
        {{},
         {{"language", "xx"}},
         1,
         "Invalid argument for `language`: the language is one of these codes: en, fr\n",
         ""},
        {{},
         {{"wifi_password", 12345678}},
         1,
         ".json)\n[json.exception.type_error.302] type must be string, but is number\n",
         ""},
        {{"--timezone", "Mars/Olympus"},
         nullptr,
         1,
         "Invalid argument for `timezone`: a time zone is a name from the time-zone database's "
         "list of common zones, such as Africa/Dakar, or UTC\n",
         ""},
        {{"--wifi-country", "XX"},
         nullptr,
         1,
         "Invalid argument for `wifi_country`: a WiFi country is a two-letter ISO 3166 code in "
         "capitals, such as SN or FR; given none, the time zone's country is taken\n",
         ""},
        {{}, {{"wifi_country", "Senegal"}}, 1, "Invalid argument for `wifi_country`", ""},
        {{"--wifi-pwd", "a long passphrase"},
         nullptr,
         1,
         "Invalid argument for `wifi_pwd`: a WiFi password is 8 to 31 characters, each an ASCII "
         "letter, a digit, \"-\" or \"_\" (no blanks)\n",
         ""},
        {{"--admin-account", "ad min", "hunter-2222"},
         nullptr,
         1,
         "Invalid argument for `admin_login`: an administrator login is at most 31 characters, "
         "each an ASCII letter, a digit, \"-\" or \"_\" (no blanks)\n",
         ""},
        {{"--admin-account", "admin", "a long admin password"},
         nullptr,
         1,
         "Invalid argument for `admin_password`: an administrator password is at most 31 "
         "characters, each an ASCII letter, a digit, \"-\" or \"_\" (no blanks)\n",
         ""},
        // The emulator's own rule, applied before any download.
        {{"--ram", "2GB"},
         nullptr,
         1,
         "Invalid argument for `ram`: the emulator's memory is a whole number of MiB, or one "
         "followed by M or G (2G)\n",
         ""},
        {{"--sdcard", "/dev/no-such-card"}, nullptr, 1, "SD card device does not exist.\n", ""},
        {{"--sdcard", "/dev/null"},
         nullptr,
         1,
         "SD card is not clean (must have a single FAT-like partition). Please wipe.\n",
         ""},
        {{"--edupi", "yes", "--edupi-resources", "/no/such/resources.zip"},
         nullptr,
         1,
         "",
         "Supplied File Not Found: /no/such/resources.zip\n"},
        {{},
         {{"content", {{"zims", {"wikipedia", "nope", "gone"}}}}},
         1,
         ".json)\nIncorrect values for `zim_install`: nope gone\n",
         ""},
        {{"--catalog"},
         {{"content", {{"kalite", {"de"}}}}},  // the file fails: no catalog shown
         1,
         "Incorrect values for `kalite`: de\n",
         ""},
        {{"--config", "/no/such/config.json"},
         nullptr,
         1,
         "Failed to parse JSON file /no/such/config.json\n",
         ""},
        // The catalog is shown even though the password would stop a build.
        {{"--catalog", "--wifi-pwd", "abc"},
         nullptr,
         0,
         "all:\n  wikipedia:\n    name: wikipedia\n",
         ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // A null configuration marks a case made of options only. With a file, `--config` comes
        // after the case's own options, so both take part in the same run.
        if (!c.config.is_null()) {
            args.insert(args.end(), {"--config", config_file(c.config)});
        }
        const auto r = run(args);
        // Names the failing case by its first option, or by its JSON if it has no options; front()
        // on an empty list would be undefined.
        const std::string label = c.args.empty() ? c.config.dump() : c.args.front();
        EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << ": " << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << ": " << r.err;
        // Holds for the catalog case with status 0 as well: showing the catalog ends the run
        // without a build.
        EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << label;
    }
}

TEST_F(CliTool, WithoutASizeContentBeyondEveryCardIsRefused) {
    // Replaces the fixture's catalog while the server is already running; the tool fetches it anew
    // in each run. The package's 300 GB alone exceed the largest card size, 256 GB, so no
    // automatic choice can succeed.
    std::ofstream(web_.path() / "library" / "orvanel.yml")
        << "all:\n" + package("huge", "zim", 300000000000LL);
    const auto r = run({"--zim-install", "huge"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("No card size up to 256 GB holds the master image and "
                                            "the content (319.55 GB): choose less content\n"));
    EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << r.out;
    // The plan says so and ends well: it only shows.
    const auto plan = run({"--plan", "--zim-install", "huge"});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_THAT(
        plan.out,
        ::testing::HasSubstr("256 GB (the largest card size; no standard card takes the content)"));
}

TEST_F(CliTool, CardSmallerThanTheImageIsRefusedBeforeTheBuild) {
    if (!running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    // The image needs 2 GB here (physical_size); a card of exactly that takes it.
    struct Case {
        std::uint64_t card_size;
        int status;
        std::string err_has;
    };
    // Without `--size` the image shrinks to 2,000,000,000 bytes. The first card is half of that
    // and is refused; the second matches to the byte and gets through to the countdown, hence 130.
    // Real devices are measured by their true size, not by the 97 % reckoned for a card's nominal
    // size.
    const std::vector<Case> cases = {
        {1000000000, 3, "(1 GB) is too small for the image (2 GB)\n"},
        {2000000000, 130, ""},
    };
    // Declared outside the loop so that each loop device, made inside it, is released before the
    // folder with its backing file is removed.
    ScratchFolder cards;
    for (const auto& c : cases) {
        const fs::path file = cards.path() / std::to_string(c.card_size);
        make_sparse_file(file, c.card_size);
        LoopDevice card(file);
        // One partition of type c, FAT32, is what the tool accepts as a clean card. Without it the
        // run would stop at the "not clean" message with status 1 and never compare the sizes.
        partition(card.path(), "label: dos\nstart=2048, type=c\n");
        const auto r = run({"--sdcard", card.path()});
        EXPECT_EQ(r.status, c.status) << c.card_size << "\n" << r.out << r.err;
        if (!c.err_has.empty()) {
            EXPECT_NE(r.err.find("SD card " + card.path() + " " + c.err_has), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << r.out;
        }
    }
}

TEST(PhysicalImageSize, RoundsTheExactNeedUpOrTakesWhatTheCardHolds) {
    struct Case {
        double required;
        std::uint64_t size;
        bool shrink;
        std::uint64_t expected;
    };
    // With shrinking, the need is rounded up to whole gigabytes unless that exceeds what the card
    // holds. For an 8 GB card that is 97 %, 7.76 GB: 2.3 becomes 3, but 7.1 would become 8 and is
    // cut to 7.76. Without shrinking the result is 7.76 GB whatever the need. A double holds
    // 2000000000.5 exactly, so the half byte is really tested.
    const std::vector<Case> cases = {
        {2300000000.0, 8000000000, true, 3000000000},
        // A fraction above whole gigabytes needs the next one.
        {2000000000.5, 8000000000, true, 3000000000},
        {2000000000.0, 8000000000, true, 2000000000},
        // Less than a gigabyte to spare: the card's real size.
        {7100000000.0, 8000000000, true, 7760000000},
        {2300000000.0, 8000000000, false, 7760000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(physical_image_size(c.required, c.size, c.shrink), c.expected)
            << c.required << " " << c.shrink;
    }
}

TEST_F(CliTool, WithoutCatalogsHelpIsWholeAndAnythingElseEndsWithStatusTwo) {
    const std::string unreachable = data_.write(
        "unreachable.json", R"({"catalog_url": "http://127.0.0.1:9/library/orvanel.yml"})");
    const auto help = run({"--help"}, unreachable);
    EXPECT_EQ(help.status, 0) << help.out << help.err;
    // The whole help, down to the last option; the package ids described, not listed.
    for (const char* text :
         {"Usage: ", "--name TEXT", "--kalite TEXT:{fr,en,es} ...",
          "--zim-install PACKAGE_ID ...\n",
          "install zim (catalog package ids; the catalogs could not be downloaded to list them)",
          "--plan ", "--root ",
          // The file fills in; it never overrides what was typed.
          "the command line wins over the file"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
    }
    EXPECT_EQ(help.out.find("Catalog downloads failed"), std::string::npos) << help.out;

    // Even an unknown option gets the catalog message and status 2, so the failed download is
    // reported before the options are judged. The version in the text below has to follow the
    // tool's own.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--plan"}, {"--catalog"}, {"--bogus-option"}}) {
        const auto r = run(args, unreachable);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "build" : args[0]) << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Quarn Hotspot 2.4.11"), std::string::npos) << r.out;
        // Why, what to do, and the way without the internet.
        EXPECT_NE(r.out.find("Catalog downloads failed: Unable to download "
                             "http://127.0.0.1:9/library/orvanel.yml: 127.0.0.1:9 refused the "
                             "connection (no server listens there). Check the address, and that "
                             "the server runs (a mirror: `quarn-hotspot mirror serve`) (aria2c "
                             "returned 1: unknown error); or build from a content mirror made "
                             "with `quarn-hotspot mirror` (README: \"Builds without the "
                             "internet\")\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << r.out;
    }

    // With the catalogs, the help lists the package ids.
    const auto online = run({"--help"});
    EXPECT_EQ(online.status, 0) << online.err;
    // The ids stand in the order of the catalog file, not of the alphabet.
    EXPECT_NE(online.out.find("--zim-install TEXT:{wikipedia,bigsite} ...\n"), std::string::npos)
        << online.out;
}

TEST_F(CliTool, CatalogTableGivesTheValuesZimInstallTakes) {
    const auto r = run({"--catalog"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Every package's row, its first cell taken back by a plan.
    std::smatch m;
    // The first cell is captured, not spelled out, because it is the value handed on to
    // `--zim-install` below. The check must be an ASSERT: without a match, m[1] would hold nothing
    // to pass on.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n  (\\S+) +wikipedia +eng +12 bytes\n")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  bigsite +bigsite +eng +6 GB\n"))) << r.out;
    // Closes the circle: the value copied from the table has to select the same package, which the
    // plan shows by its file name.
    const auto plan = run({"--plan", "--zim-install", m[1]});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("wikipedia.zim"), std::string::npos) << plan.out;
}

// A plan's row: its cells, two blanks or more apart, on one line.
::testing::AssertionResult has_row(const std::string& out, const std::vector<std::string>& cells) {
    // The pattern covers a whole line: a newline, each cell after two or more blanks, and a
    // newline right after the last one. A missing, extra or reordered cell therefore fails. Blanks
    // within a cell stay single, which is how cells such as "4 GB (chosen)" remain in one piece.
    std::string pattern = "\n";
    for (const auto& cell : cells) {
        // Cells are plain text, so their regex signs get a backslash: `$&` stands for the sign
        // found, and "4 GB (holds 3.88 GB)" becomes "4 GB \(holds 3\.88 GB\)".
        pattern +=
            " {2,}" + std::regex_replace(cell, std::regex(R"([.()+\[\]{}*?^$|\\])"), R"(\$&)");
    }
    if (std::regex_search(out, std::regex(pattern + "\n"))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no row " << pattern << " in\n" << out;
}

TEST_F(CliTool, PlanShowsTheImageTheCardAndTheDownloadsWithoutBuilding) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::vector<std::string>> rows;
        std::string space;  // the building space row after its label, a pattern
    };
    // Free space differs between machines, so its row is a pattern that accepts either verdict,
    // except for 100 TB, which must not fit. Bigsite and wikipedia need more than the 7.76 GB of
    // an 8 GB card, so 16 GB is chosen, while the finished image is rounded up to 9 GB. The 64 GB
    // card is reckoned at 96 %, 61.44 GB, not the 97 % of the smaller ones. A chosen 100 TB still
    // shrinks to an image that fits a 4 GB card.
    const std::vector<Case> cases = {
        // 1.82 GB for the master alone: the default 8 GB, shrunk to 2 GB.
        {{},
         {{"Time zone", "Europe/Paris"},
          {"WiFi country", "FR (the time zone's)"},
          {"Required image size", "1.82 GB"},
          {"Image size",
           "4 GB (the smallest card size that holds the master image and the content)"},
          {"Finished image", "2 GB"},
          {"Smallest card", "4 GB (holds 3.88 GB)"},
          {"Content", "File", "Size", "In the cache"},
          {"base image", "master.zip", "1 KB", "no: to download"},
          {"To download", "1 KB"}},
         // The master's archive and the emulator's 4 GiB, plus 20 %.
         "4.8 GiB needed, [^\n]+ free: (not )?enough"},
        {{"--zim-install", "bigsite", "wikipedia", "--wifi-country", "gm"},
         {{"WiFi country", "GM"},
          {"Image size",
           "16 GB (the smallest card size that holds the master image and the content)"},
          {"Finished image", "9 GB"},
          {"Smallest card", "16 GB (holds 15.52 GB)"},
          {"Packages", "bigsite.zip", "6 GB", "no: to download"},
          {"Packages", "wikipedia.zim", "12 bytes", "no: to download"},
          {"To download", "6 GB"}},
         "[^\n]+ free: (not )?enough"},
        {{"--size", "64GB", "--shrink", "no", "--kalite", "fr"},
         {{"Image size", "64 GB (chosen)"},
          {"Finished image", "61.44 GB"},
          {"Smallest card", "64 GB (holds 61.44 GB)"},
          {"KA-Lite", "kalite_langpack_fr", "1 KB", "no: to download"},
          {"KA-Lite", "kalite_videos_fr", "1 KB", "no: to download"}},
         "[^\n]+ free: (not )?enough"},
        // The emulator's 128 TiB image: reported, not refused.
        {{"--size", "100TB"},
         {{"Smallest card", "4 GB (holds 3.88 GB)"}},
         "128 TiB needed, [^\n]+ free: not enough"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // `--plan` goes in front of the case's options; run() then puts the program and `cli`
        // before it.
        args.insert(args.begin(), "--plan");
        const auto r = run(args);
        const std::string label = c.args.empty() ? "--plan" : c.args.front();
        EXPECT_EQ(r.status, 0) << label << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Plan of a build in " + build_.path().string() +
                             " (nothing was downloaded, made or started)\n"),
                  std::string::npos)
            << r.out;
        for (const auto& row : c.rows) {
            EXPECT_TRUE(has_row(r.out, row)) << label;
        }
        EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  Building space  " + c.space + "\n")))
            << label << "\n"
            << r.out;
        EXPECT_EQ(r.out.find("Configuration:"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_empty(build_.path())) << label;  // not even the cache folder
    }
}

TEST_F(CliTool, WhatTheMachineLacksIsSaidAtOnceBeforeTheCountdownAndInThePlan) {
    // Has to run before the data folder is spoilt below; it proves that the later messages come
    // from the two things taken away and not from the machine running the test.
    const auto ready = run({"--plan"});
    EXPECT_TRUE(ready.out.ends_with("\n\nThis machine has what the build needs.\n")) << ready.out;

    // An installed data folder (no development tree beside it) without its
    // kernel and with a broken qemu-img link.
    const fs::path data = data_.path() / "data";
    fs::remove_all(data / "vexpress-boot");
    // The old entry must go first, as a link cannot be made over an existing name. The new one
    // points to nothing, so the name is there but a check that follows links finds no file.
    fs::remove(data / "qemu-img");
    fs::create_symlink(data / "nowhere", data / "qemu-img");
    const std::string kernel = fmt::format(
        "- The guest kernel and its device tree are missing ({0}/vexpress-boot/zImage, "
        "{0}/vexpress-boot/vexpress-v2p-ca15_a7.dtb): the installed package should carry them",
        data.string());
    const std::string qemu_img = fmt::format(
        "- qemu-img is missing ({}/qemu-img): install the qemu-utils package.\n", data.string());

    const auto r = run({"--zim-install", "wikipedia"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The kernel's line is expected right after the heading, so the order of the messages is
    // checked too. The same texts serve for the plan below, where only the heading and the
    // indentation differ.
    EXPECT_THAT(r.err, ::testing::HasSubstr("This build cannot start: this machine lacks what it "
                                            "needs.\n " +
                                            kernel));
    EXPECT_THAT(r.err, ::testing::HasSubstr("\n " + qemu_img));
    EXPECT_EQ(r.out.find(kCountdown), std::string::npos) << r.out;
    // Nothing fetched: the cache folder is all there is, empty.
    EXPECT_TRUE(fs::is_empty(build_.path() / "quarn-hotspot.cache"));

    const auto plan = run({"--plan", "--zim-install", "wikipedia"});
    EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
    EXPECT_THAT(plan.out, ::testing::HasSubstr("\nMissing on this machine, to get before the "
                                               "build:\n  " +
                                               kernel));
    EXPECT_THAT(plan.out, ::testing::HasSubstr("\n  " + qemu_img));
}

TEST_F(CliTool, PlanRefusesWhatTheBuildRefuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;  // on either stream
    };
    // These are refusals a build gives as well, with the same statuses: a plan must not present a
    // build that could not start. Here "short" has 5 characters where a WiFi password needs 8.
    const std::vector<Case> cases = {
        {{"--zim-install", "nope"}, 1, "nope"},
        {{"--size", "1GB"}, 3, "image size can not be under 2 GB\n"},
        {{"--zim-install", "bigsite", "--size", "8GB"},
         3,
         "image size (8 GB/7.76 GB) is not large enough for the content (8.62 GB)\n"},
        {{"--edupi", "yes", "--edupi-resources", "/no/such/resources.zip"},
         1,
         "Supplied File Not Found: /no/such/resources.zip\n"},
        {{"--wifi-pwd", "short"}, 1, "Invalid argument for `wifi_pwd`"},
        {{"--wifi-country", "S N"}, 1, "Invalid argument for `wifi_country`"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--plan");
        const auto r = run(args);
        EXPECT_EQ(r.status, c.status) << c.args.front() << "\n" << r.out << r.err;
        // The streams are joined because some refusals are printed on standard output and others
        // on the error stream.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
            << c.args.front() << ": " << r.out << r.err;
        EXPECT_EQ(r.out.find("Plan of a build"), std::string::npos) << r.out;
    }
}

TEST_F(CliTool, PlanListsCachedFilesAsHeld) {
    const fs::path cache = build_.path() / "quarn-hotspot.cache";
    fs::create_directories(cache);
    // Both files have exactly the size their catalog entries give, 12 and 5 bytes, so only the
    // checksum can tell the good one from the stale one.
    std::ofstream(cache / "held.zim") << "twelve bytes";
    std::ofstream(cache / "stale.zim") << "five!";
    // package() gives every file the same wrong checksum: held gets its own.
    std::string catalog = "all:\n" + package("held", "zim", 12) + package("stale", "zim", 5);
    // Only the first run of 64 letters is replaced, and `held` comes first in the catalog, so
    // `stale` keeps a checksum that its file cannot match. The cached file must be written before
    // this line, since its checksum is computed from it.
    catalog.replace(catalog.find(std::string(64, 'a')), 64, get_checksum(cache / "held.zim"));
    std::ofstream(web_.path() / "library" / "orvanel.yml") << catalog;

    const auto r = run({"--plan", "--zim-install", "held", "stale"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_row(r.out, {"Packages", "held.zim", "12 bytes", "yes"}));
    EXPECT_TRUE(has_row(
        r.out, {"Packages", "stale.zim", "5 bytes", "checksum differs: to download again"}));
    // The master's 1000 bytes and the stale file's 5 make 1005, shown as 1.01 KB. Were the held
    // file's 12 bytes counted too, the sum would be 1017 and the row would read 1.02 KB.
    EXPECT_TRUE(has_row(r.out, {"To download", "1.01 KB"}));  // the master and stale.zim
}
}  // namespace
}  // namespace hotspot::testing
