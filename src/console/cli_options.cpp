/*
 * Turns the command line, the configuration file and the built-in defaults into one settings
 * record. parse_cli_options, apply_config_file and fill_defaults each write only what they are
 * responsible for, and have to run in that order, because the later two skip fields that already
 * have a value. Single values are bound straight to the record while parsing; lists and the admin
 * account pass through the Parser's own vectors first. A returned status tells the caller to end
 * the tool, and an empty result to go on.
 */
#include "console/cli_options.hpp"

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>

#include "console/tool_options.hpp"
#include "fmt/format.h"
#include "util/settings.hpp"

namespace hotspot {

namespace {

// The options, bound to the settings record. Lists stay apart until parsed:
// an empty list given on the command line still counts as set.
struct Parser {
    CLI::App app;
    // The parser writes into these vectors by reference, so they have to live as long as app does.
    std::vector<std::string> kalite, wikifundi, zim_install, admin_account;
    // These pointers refer to options owned by app. They are kept so that take_lists can ask how
    // often each one was given.
    CLI::Option* kalite_opt = nullptr;
    CLI::Option* wikifundi_opt = nullptr;
    CLI::Option* zim_opt = nullptr;
    CLI::Option* admin_opt = nullptr;
    CLI::Option* size_opt = nullptr;

    // Without catalogs (no `zim_choices`) the package ids cannot be
    // listed or checked; the help still shows the option.
    Parser(const std::string& program, CliSettings& s, const std::string& default_tz,
           const std::optional<std::vector<std::string>>& zim_choices)
        : app("quarn-hotspot: hotspot image installer for the Raspberry Pi", program + " cli") {
        std::vector<std::string> languages;
        // The accepted codes come from the loaded settings; dispatch() loads them before it runs a
        // tool.
        for (const auto& [code, name] : settings().hotspot_languages) {
            languages.push_back(code);
        }
        const std::vector<std::string> yes_no = {"yes", "no"};
        const std::vector<std::string> content_languages = {"fr", "en", "es"};
        // The text in brackets in these descriptions only tells the user the default. Nothing is
        // assigned here, so an option that was not given leaves its field empty for the
        // configuration file.
        app.add_option("--name", s.name, fmt::format("name of the box ({})", "Quarn"));
        app.add_option("--timezone", s.timezone, fmt::format("timezone ({})", default_tz));
        app.add_option("--wifi-country", s.wifi_country,
                       "WiFi country, an ISO 3166 code such as SN (the time zone's country)")
            ->type_name("CC");
        app.add_option("--language", s.language, "language (en)")->check(CLI::IsMember(languages));
        app.add_option("--wifi-pwd", s.wifi_pwd, "wifi password (None, Network is Open)");
        kalite_opt = app.add_option("--kalite", kalite, "install kalite")
                         ->check(CLI::IsMember(content_languages));
        app.add_option("--aflatoun", s.aflatoun, "install aflatoun")->check(CLI::IsMember(yes_no));
        wikifundi_opt = app.add_option("--wikifundi", wikifundi, "install wikifundi")
                            ->check(CLI::IsMember(content_languages));
        app.add_option("--edupi", s.edupi, "install edupi")->check(CLI::IsMember(yes_no));
        app.add_option("--nomad", s.nomad, "install Nomad Education")->check(CLI::IsMember(yes_no));
        app.add_option("--mathews", s.mathews, "install Math Mathews")
            ->check(CLI::IsMember(yes_no));
        app.add_option("--africatik", s.africatik, "install Africatik")
            ->check(CLI::IsMember(yes_no));
        app.add_option("--edupi-resources", s.edupi_resources,
                       "Zipped folder of resources to init EduPi with");
        if (zim_choices) {
            // IsMember both refuses unknown ids and lists the known ones in the help, which is why
            // the other branch needs its own wording and type name.
            zim_opt = app.add_option("--zim-install", zim_install, "install zim")
                          ->check(CLI::IsMember(*zim_choices));
        } else {
            zim_opt = app.add_option("--zim-install", zim_install,
                                     "install zim (catalog package ids; the catalogs could not be "
                                     "downloaded to list them)")
                          ->type_name("PACKAGE_ID");
        }
        // Kept as plain text with no check here; take_lists records whether it was typed, since a
        // unit is required only on the command line.
        size_opt = app.add_option("--size", s.size,
                                  "image size, a number and its unit such as 16GB (the smallest "
                                  "card size that holds the master image and the content)");
        app.add_option("--favicon", s.favicon, "set favicon");
        app.add_option("--logo", s.logo, "set logo");
        app.add_option("--css", s.css, "set css style");
        app.add_option("--build-dir", s.build_dir, "set build directory (.)");
        app.add_flag("--catalog", s.catalog, "show catalog and exit");
        app.add_flag("--plan", s.plan,
                     "show the image size, the smallest card, the downloads and the building "
                     "space of this build, and exit without building");
        // expected(2) makes the parser refuse any other number of values, which take_lists relies
        // on when it reads elements 0 and 1.
        admin_opt =
            app.add_option("--admin-account", admin_account, "create admin account [LOGIN, PWD]")
                ->expected(2)
                ->type_name("LOGIN PWD");
        app.add_option("--config", s.config,
                       "use a JSON config file to set parameters (the command line wins over "
                       "the file; the file fills what the command line left unset)");
        app.add_option("--filename", s.filename, "Output file name (without suffix)");
        app.add_option("--shrink", s.shrink, "Shrink image file")->check(CLI::IsMember(yes_no));
        // Bound to a plain string that already holds "2G", so it needs no entry in fill_defaults.
        app.add_option("--ram", s.ram, "Max RAM for QEMU");
        app.add_option("--sdcard", s.sdcard, "Device to copy image to");
        app.add_flag("--root", s.root, "Don't use udisks2 (linux-only, must be ran as root)");
        app.add_flag("--verbose", s.verbose,
                     "also show every outside program called and its output, the guest's "
                     "console and the trace of an error");
    }

    // Copies the lists into the record once parsing has succeeded. The test is on the option's
    // count, not on whether the vector is empty, so that an option never given leaves its field
    // unset and open to the configuration file.
    void take_lists(CliSettings& s) const {
        if (kalite_opt->count() > 0) {
            s.kalite = kalite;
        }
        if (wikifundi_opt->count() > 0) {
            s.wikifundi = wikifundi;
        }
        if (zim_opt->count() > 0) {
            s.zim_install = zim_install;
        }
        if (admin_opt->count() > 0) {
            s.admin_account = AdminAccount{admin_account[0], admin_account[1]};
        }
        // Recorded before the configuration file is applied, so a size that comes from the file
        // leaves this false.
        s.size_typed = size_opt->count() > 0;
    }
};

// Tests for presence, not content: an empty list or a "no" set earlier is kept.
template <typename T>
void fill(std::optional<T>& field, T value) {
    if (!field) {
        field = std::move(value);
    }
}

}  // namespace

std::optional<ExitStatus> parse_cli_options(
    const std::string& program, const std::vector<std::string>& args, const std::string& default_tz,
    const std::optional<std::vector<std::string>>& zim_choices, CliSettings& s,
    const std::function<ExitStatus()>& on_usage_error) {
    Parser parser(program, s, default_tz, zim_choices);
    ToolParse how;
    // Replaces the usual usage status 2 with 1, because for this tool 2 means that no catalog
    // could be fetched.
    how.usage_status = ExitStatus::invalid_input;
    how.on_usage_error = on_usage_error;
    // On a status the lists are not copied, though single values may already have been written to
    // s; the caller is expected to end, not to use the record.
    if (const auto status = parse_tool_args(parser.app, args, how)) {
        return status;
    }
    parser.take_lists(s);
    return std::nullopt;
}

// Has to run last: once a default is in place, set_config would take the field for one the user
// chose. Fields not named here, such as wifi_pwd, size, wifi_country and admin_account, stay
// empty, and their absence carries a meaning of its own, for example an open network.
void fill_defaults(CliSettings& s, const std::string& default_tz) {
    fill(s.name, std::string("Quarn"));
    fill(s.timezone, default_tz);
    fill(s.language, std::string("en"));
    fill(s.kalite, std::vector<std::string>{});
    fill(s.aflatoun, std::string("no"));
    fill(s.wikifundi, std::vector<std::string>{});
    for (auto* flag : {&s.edupi, &s.nomad, &s.mathews, &s.africatik}) {
        fill(*flag, std::string("no"));
    }
    fill(s.zim_install, std::vector<std::string>{});
    fill(s.build_dir, std::string("."));
    fill(s.shrink, std::string("yes"));
}

// Reads and applies --config; a status when the tool must end.
std::optional<ExitStatus> apply_config_file(CliSettings& s,
                                            const std::vector<std::string>& zim_choices,
                                            TempFolders& temp_folders) {
    nlohmann::json config;
    try {
        // s.config must hold a value here, as it is dereferenced without a test.
        std::ifstream in(*s.config);
        if (!in) {
            // The text of this exception is never shown; it only leads to the catch below, so an
            // unreadable file and malformed JSON give the same message.
            throw std::runtime_error("unreadable");
        }
        config = nlohmann::json::parse(in);
    } catch (const std::exception&) {
        std::cout << fmt::format("Failed to parse JSON file {}", *s.config) << std::endl;
        return ExitStatus::invalid_input;
    }
    // A separate try, so that valid JSON with unusable values is reported with its reason. Fields
    // filled before the throw keep their values, which is harmless only because the returned
    // status ends the tool.
    try {
        set_config(config, s, zim_choices, temp_folders);
    } catch (const std::exception& e) {
        std::cout << fmt::format("Error while parsing your config file ({})", *s.config) << "\n"
                  << e.what() << std::endl;
        return ExitStatus::invalid_input;
    }
    return std::nullopt;
}

}  // namespace hotspot
