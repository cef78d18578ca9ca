/*
 * Runs the command line tool from its arguments to an exit status. run_cli fetches the catalogs,
 * then fills one CliSettings from the command line, the configuration file and the defaults, in
 * that order, and ends in the catalog listing, a plan or a build. The checks return an optional
 * status: empty means go on, a value means the message is already printed and the tool must end.
 * They run in a fixed order, because later ones read sizes and defaults that earlier steps wrote
 * into the settings. The build starts only after a countdown, with an interrupt watch around it.
 */
#include "console/cli.hpp"

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "console/card_plan_text.hpp"
#include "console/catalog_text.hpp"
#include "console/cli_options.hpp"
#include "console/exit_status.hpp"
#include "console/interrupt_watch.hpp"
#include "content/catalog.hpp"
#include "content/collection.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "guest/qemu.hpp"
#include "host/device_size.hpp"
#include "host/writer/etcher.hpp"
#include "pipeline/card_plan.hpp"
#include "pipeline/corvelle_build.hpp"
#include "pipeline/installation.hpp"
#include "pipeline/preflight.hpp"
#include "pipeline/user_inputs.hpp"
#include "process/elevation.hpp"
#include "transfer/download.hpp"
#include "transfer/download_failure.hpp"
#include "util/cli_logger.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"
#include "util/rules.hpp"
#include "util/settings.hpp"
#include "util/version.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The number of ticks, which are seconds unless the pause override from the environment changes
// their length.
constexpr int kCountdownSeconds = 5;

// Collects the keys under "all", the same values catalog_listing shows in its first column. They
// become the list of choices for the option parser and the configuration file.
std::vector<std::string> package_ids(const Catalogs& catalogs) {
    std::vector<std::string> ids;
    for (const auto& catalog : catalogs) {
        for (const auto& entry : YAML::Node(catalog)["all"]) {
            ids.push_back(entry.first.as<std::string>());
        }
    }
    return ids;
}

// Dereferences the name, language, time zone and admin account without testing them, so
// fill_defaults and the start of check_choices must have run. An absent WiFi country is passed as
// an empty string.
std::optional<ExitStatus> check_inputs(const CliSettings& s) {
    const auto check =
        check_user_inputs(*s.name, *s.language, *s.timezone, s.admin_account->login,
                          s.admin_account->pwd, s.wifi_pwd, s.wifi_country.value_or(""));
    // The order decides which fault is reported, as the loop ends at the first one. The key serves
    // both as the name shown and to look up the rule's text.
    const std::pair<bool, const char*> checks[] = {
        {check.project_name, "name"},       {check.language, "language"},
        {check.timezone, "timezone"},       {check.wifi_country, "wifi_country"},
        {check.wifi_pwd, "wifi_pwd"},       {check.admin_login, "admin_login"},
        {check.admin_pwd, "admin_password"}};
    for (const auto& [valid, key] : checks) {
        if (!valid) {
            std::cout << fmt::format("Invalid argument for `{}`: {}", key, input_rule(key))
                      << std::endl;
            return ExitStatus::invalid_input;
        }
    }
    // The emulator reads it only after every download: refuse it now.
    if (!requested_ram_bytes(s.ram)) {
        std::cout << fmt::format("Invalid argument for `ram`: the emulator's memory is {}",
                                 guest_memory_rule)
                  << std::endl;
        return ExitStatus::invalid_input;
    }
    return std::nullopt;
}

std::optional<ExitStatus> check_sd_card(const CliSettings& s, Logger* logger) {
    if (!s.sdcard) {
        return std::nullopt;
    }
    // With an error code the lookup reports a failure through its result instead of throwing out
    // of the checks.
    std::error_code ec;
    if (!fs::exists(*s.sdcard, ec)) {
        std::cout << "SD card device does not exist." << std::endl;
        return ExitStatus::invalid_input;
    }
    if (!sd_has_single_partition(*s.sdcard, logger)) {
        std::cout << "SD card is not clean (must have a single FAT-like partition). Please wipe."
                  << std::endl;
        return ExitStatus::invalid_input;
    }
    return std::nullopt;
}

// The card must take the final image whole; read before anything is fetched.
std::optional<ExitStatus> check_sd_card_size(const CliSettings& s) {
    if (!s.sdcard) {
        return std::nullopt;
    }
    std::uint64_t card_size = 0;
    try {
        card_size = get_device_size(*s.sdcard);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return ExitStatus::invalid_input;
    }
    // Needs s.physical_size, so it can run only once the size of the finished image is settled. A
    // card of exactly that size is accepted.
    if (card_size < s.physical_size) {
        std::cerr << fmt::format("SD card {} ({}) is too small for the image ({})", *s.sdcard,
                                 human_readable_size(static_cast<double>(card_size), false),
                                 human_readable_size(static_cast<double>(s.physical_size), false))
                  << std::endl;
        return ExitStatus::too_small;
    }
    return std::nullopt;
}

// An option left unset counts as "no", and so does any text other than exactly "yes".
bool is_yes(const std::optional<std::string>& flag) {
    return flag && *flag == "yes";
}

// The settings keep the options as given (unset, "yes" or "no") so that the
// command line, the configuration file and the defaults can be layered; the
// build and the size checks read them from here.
ContentChoice content_choice(const CliSettings& s) {
    ContentChoice choice;
    choice.edupi = is_yes(s.edupi);
    choice.edupi_resources = s.edupi_resources;
    choice.nomad = is_yes(s.nomad);
    choice.mathews = is_yes(s.mathews);
    choice.africatik = is_yes(s.africatik);
    // A list that was never given becomes an empty one, so the build sees no difference between
    // unset and none.
    choice.packages = s.zim_install.value_or(std::vector<std::string>{});
    choice.kalite_languages = s.kalite.value_or(std::vector<std::string>{});
    choice.wikifundi_languages = s.wikifundi.value_or(std::vector<std::string>{});
    // Aflatoun is a yes or no on the command line, but the content choice wants languages, so the
    // flag is turned into a list here.
    choice.aflatoun_languages = aflatoun_languages(is_yes(s.aflatoun));
    return choice;
}

std::string list_text(const std::vector<std::string>& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

std::string opt_text(const std::optional<std::string>& value) {
    return value.value_or("None");
}

// The country the build will carry, and where it came from when not given.
std::string wifi_country_text(const CliSettings& s) {
    const std::string typed = s.wifi_country.value_or("");
    std::string country = resolve_wifi_country(typed, *s.timezone);
    // A country the user gave is shown without a note; the notes below are for one taken from the
    // time zone, or for none found.
    if (!typed.empty()) {
        return country;
    }
    return country.empty() ? "None (the time zone has no country: the world regulatory domain)"
                           : country + " (the time zone's)";
}

// Passwords are shown as "****" and never in clear, which must hold for any line added here. Most
// optional fields are dereferenced, so the defaults must be in place, and the size lines are right
// only after check_and_build has computed them.
void print_configuration(const CliSettings& s) {
    const std::string admin =
        fmt::format("[{}, ****]", s.admin_account ? s.admin_account->login : "None");
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"name", *s.name},
        {"timezone", *s.timezone},
        {"wifi_country", wifi_country_text(s)},
        {"language", *s.language},
        {"wifi_pwd", s.wifi_pwd ? "****" : "None"},
        {"kalite", list_text(*s.kalite)},
        {"aflatoun", *s.aflatoun},
        {"wikifundi", list_text(*s.wikifundi)},
        {"edupi", *s.edupi},
        {"nomad", *s.nomad},
        {"mathews", *s.mathews},
        {"africatik", *s.africatik},
        {"edupi_resources", opt_text(s.edupi_resources)},
        {"zim_install", list_text(*s.zim_install)},
        {"size", std::to_string(s.size_bytes) +
                     (s.size ? ""
                             : " (the smallest card size that holds the master image and the "
                               "content)")},
        {"favicon", opt_text(s.favicon)},
        {"logo", opt_text(s.logo)},
        {"css", opt_text(s.css)},
        {"build_dir", *s.build_dir},
        {"catalog", s.catalog ? "True" : "False"},
        {"admin_account", admin},
        {"config", opt_text(s.config)},
        {"filename", opt_text(s.filename)},
        {"shrink", *s.shrink},
        {"ram", s.ram},
        {"sdcard", opt_text(s.sdcard)},
        {"root", s.root ? "True" : "False"},
        {"qemu_size", std::to_string(s.qemu_size)},
        {"physical_size", std::to_string(s.physical_size)},
        {"human_size", s.human_size},
    };
    // Pads after the colon so that the values line up. The longest name is "edupi_resources" with
    // 15 characters, so "name" gets 11 blanks and then the one in the format.
    size_t longest = 0;
    for (const auto& line : lines) {
        longest = std::max(longest, line.first.size());
    }
    std::cout << "Configuration:\n";
    for (const auto& [name, value] : lines) {
        std::cout << fmt::format("  {}:{} {}\n", name, std::string(longest - name.size(), ' '),
                                 value);
    }
    std::cout.flush();
}

// Shared between the signal handler and countdown, the only places that use it.
std::atomic<bool> g_interrupted{false};

// A signal can arrive between any two instructions, so the handler does no more than set the flag;
// printing and ending are left to countdown.
extern "C" void on_interrupt(int) {
    g_interrupted = true;
}

// Five ticks to think again; false when the user pressed the interrupt key.
bool countdown(std::chrono::milliseconds tick) {
    using namespace std::chrono_literals;
    // Cleared before the handler is installed, so that a press left over from an earlier countdown
    // does not end this one.
    g_interrupted = false;
    // The earlier handler is kept and put back below, so that this one acts during the countdown
    // only.
    const auto previous = std::signal(SIGINT, on_interrupt);
    std::cout << fmt::format("\nInstaller will start in ({}) seconds.", kCountdownSeconds)
              << std::flush;
    for (int left = kCountdownSeconds; left > 0 && !g_interrupted; --left) {
        // A steady clock is not moved by changes to the system time, so a tick keeps its length.
        const auto end = std::chrono::steady_clock::now() + tick;
        // Sleeps in slices of at most 50 ms, so a press is noticed soon even when the tick is
        // long. With a tick of zero the loop is skipped and the numbers follow each other at once.
        while (!g_interrupted && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(50ms, end - std::chrono::steady_clock::now()));
        }
        // The number is printed when its tick has passed: with ticks of one second, 5 appears
        // after the first second and 1 after the fifth.
        if (!g_interrupted) {
            std::cout << fmt::format(" {} ", left) << std::flush;
        }
    }
    std::signal(SIGINT, previous);
    if (g_interrupted) {
        std::cout << std::endl;
        return false;
    }
    std::cout << "\nStarting..." << std::endl;
    return true;
}

// Copies the settings into what run_installation takes. The logger and the cancel event are passed
// as pointers and must outlive the build.
InstallationArgs installation_args(const CliSettings& s, Logger* logger, CancelEvent* cancel,
                                   std::optional<std::chrono::milliseconds> pause) {
    InstallationArgs a;
    a.name = *s.name;
    a.timezone = *s.timezone;
    a.wifi_country = s.wifi_country.value_or("");
    a.language = *s.language;
    a.wifi_pwd = s.wifi_pwd;
    a.content = content_choice(s);
    // Two sizes go to the build: this one is adjusted for the emulator, while shrink_to below is
    // the size of the finished image.
    a.size = s.qemu_size;
    a.logger = logger;
    a.cancel_event = cancel;
    a.sd_card = s.sdcard;
    // The --root option wins over what the environment says. cli_build_needs makes the same choice
    // and must be kept in step.
    a.mount_way = s.root ? LinuxMountWay::root : mount_way_from_environment();
    a.logo = s.logo;
    a.favicon = s.favicon;
    a.css = s.css;
    a.admin_account = s.admin_account;
    a.build_dir = *s.build_dir;
    a.filename = s.filename;
    a.shrink_to = s.physical_size;
    a.qemu_ram = s.ram;
    // Without an override the pauses that InstallationArgs starts with are left alone.
    if (pause) {
        apply_pause_override(a, *pause);
    }
    return a;
}

// What a build of these settings needs of this machine, as the build will
// look for it.
BuildNeeds cli_build_needs(const CliSettings& s) {
    InstallationArgs a;
    // Only the mount way is set and the rest keeps its defaults. It must be chosen as in
    // installation_args, or the check would look for other tools than the build uses.
    a.mount_way = s.root ? LinuxMountWay::root : mount_way_from_environment();
    return build_needs(a);
}

// Everything the build would miss, said at once before anything large is
// fetched; a status when the tool must end.
std::optional<ExitStatus> check_build_needs(const CliSettings& s) {
    const auto missing = missing_for_build(cli_build_needs(s));
    if (missing.empty()) {
        return std::nullopt;
    }
    std::cerr << "This build cannot start: this machine lacks what it needs.\n"
              << missing_text(missing) << std::endl;
    return ExitStatus::invalid_input;
}

// Steps from the choices to the build, or to its plan; every check prints
// its own message.
ExitStatus check_and_build(CliSettings& s, CLILogger& logger, TempFolders& temp_folders);
// Both are defined further down, after cli_main. The unnamed namespaces of one source file are the
// same namespace, so these declarations match those definitions.
ExitStatus check_and_plan(CliSettings& s, CLILogger& logger);

ExitStatus run_cli(const std::string& program, const std::vector<std::string>& args) {
    CLILogger logger;
    logger.std(fmt::format("Quarn Hotspot {}", get_version_str()));

    // Help needs no catalog; everything else does, so without them only
    // help is read from the command line.
    const auto catalogs = get_catalogs(&logger);
    // Used twice: by the option parser for a usage error when there are no catalogs, and below
    // when the options were fine but the catalogs are still needed.
    const auto no_catalog = [] {
        std::cout << fmt::format("Catalog downloads failed: {}; {}", catalog_fetch_failure(),
                                 MIRROR_HINT)
                  << std::endl;
        return ExitStatus::no_catalog;
    };
    // Stays empty without catalogs, which differs from a list with no packages: there is then
    // nothing to compare the chosen packages with.
    std::optional<std::vector<std::string>> zim_choices;
    if (catalogs) {
        zim_choices = package_ids(*catalogs);
    }
    const std::string default_tz = local_timezone();

    CliSettings s;
    // Help asked for ends well; a usage error is invalid input, or without
    // catalogs the missing catalogs.
    if (const auto status =
            parse_cli_options(program, args, default_tz, zim_choices, s,
                              catalogs ? std::function<ExitStatus()>() : no_catalog)) {
        // Ends here for help as well as for a usage error; the status tells which.
        return *status;
    }
    // Past this point catalogs and zim_choices both hold a value, so they are dereferenced without
    // a test.
    if (!catalogs) {
        return no_catalog();
    }
    // Can only be set now, as the option is known after parsing; what was logged before, the
    // catalog fetch included, used the logger's initial setting.
    logger.set_verbose(s.verbose);

    if (s.root) {
        if (!is_admin()) {
            std::cout << "You must be root/elevated to use --root option" << std::endl;
            return ExitStatus::invalid_input;
        }
        // For the rest of the process and its children; the build itself
        // is told through its arguments.
        ::setenv("NO_UDISKS", "yes", 1);
    }

    // Belongs to this function so that it outlasts the build: the configuration file step receives
    // it, and the interrupt watch in check_and_build empties it.
    TempFolders temp_folders;
    if (s.config) {
        if (const auto status = apply_config_file(s, *zim_choices, temp_folders)) {
            return *status;
        }
    }
    // Comes after the command line and the configuration file, so that both go before the
    // defaults. The steps below rely on it when they dereference optional settings.
    fill_defaults(s, default_tz);

    // Tested before the plan, so with both options given only the catalogs are printed.
    if (s.catalog) {
        std::cout << catalog_listing(*catalogs) << std::flush;
        return ExitStatus::ok;
    }
    if (s.plan) {
        return check_and_plan(s, logger);
    }
    return check_and_build(s, logger, temp_folders);
}

}  // namespace

// The one function here visible to the rest of the program; it only turns the status into the
// number the process ends with.
int cli_main(const std::string& program, const std::vector<std::string>& args) {
    return exit_code(run_cli(program, args));
}

namespace {

// The checks of the choices themselves, before any size is computed.
std::optional<ExitStatus> check_choices(CliSettings& s, CLILogger& logger) {
    // Must come before check_inputs, which reads the login and password without testing that there
    // is an account.
    if (!s.admin_account) {
        s.admin_account = AdminAccount{"admin", settings().default_admin_password};
    }

    // Without a size the content decides it, once its need is known.
    if (s.size) {
        const auto size = parse_size(*s.size);
        // A negative number has to be refused here, because the cast to an unsigned type below
        // would turn it into a huge size.
        if (!size || *size < 0) {
            std::cout << fmt::format("Unable to understand required size ({})", *s.size)
                      << std::endl;
            return ExitStatus::invalid_input;
        }
        // The stricter rule applies only to a size marked as typed; one that came another way
        // needs only to be understood by parse_size.
        if (s.size_typed && !is_valid_typed_size(*s.size)) {
            std::cout << fmt::format("Invalid argument for `size`: {}", input_rule("size"))
                      << std::endl;
            return ExitStatus::invalid_input;
        }
        s.size_bytes = static_cast<std::uint64_t>(*size);
        // size_bytes and qemu_size are set together, here or in choose_default_size, so that the
        // emulator's size follows the chosen one.
        s.qemu_size = get_qemu_adjusted_image_size(s.size_bytes);
    }

    if (const auto status = check_inputs(s)) {
        return *status;
    }
    return check_sd_card(s, &logger);
}

// The image size against the master image and the content, then the card
// against the finished image (s.physical_size).
std::optional<ExitStatus> check_sizes(const CliSettings& s, double required_image_size) {
    // Reads s.size_bytes and s.physical_size, which the caller must have set. check_image_size
    // finds the fault; this function only words it and picks the status.
    const ImageSizeCheck check =
        check_image_size(s.size_bytes, s.physical_size, required_image_size);
    if (check.fault == ImageSizeFault::under_master) {
        std::cerr << fmt::format("image size can not be under {}",
                                 human_readable_size(check.master_size, false))
                  << std::endl;
        return ExitStatus::too_small;
    }
    if (check.fault == ImageSizeFault::short_of_content) {
        std::cerr << fmt::format(
                         "image size ({}/{}) is not large enough for the content ({})",
                         human_readable_size(static_cast<double>(s.size_bytes), false),
                         human_readable_size(static_cast<double>(s.physical_size), false),
                         // Two decimals of gigabytes: an exact byte count says nothing more.
                         human_readable_size(std::round(required_image_size / 1e7) * 1e7, false))
                  << std::endl;
        return ExitStatus::too_small;
    }
    // The card is looked at last, once the image size itself is known to be good.
    return check_sd_card_size(s);
}

// Without --size: the smallest card size that takes the master image and
// the content; a status when no card does.
std::optional<ExitStatus> choose_default_size(CliSettings& s, double required_image_size) {
    // A size that was given is never replaced; check_sizes judges it later instead.
    if (s.size) {
        return std::nullopt;
    }
    const auto size = default_image_size(required_image_size, is_yes(s.shrink));
    if (!size) {
        std::cerr << fmt::format(
                         "No card size up to {} holds the master image and the content ({}): "
                         "choose less content",
                         human_readable_size(static_cast<double>(STANDARD_CARD_SIZES.back()),
                                             false),
                         // Two decimals of gigabytes: an exact byte count says nothing more.
                         human_readable_size(std::round(required_image_size / 1e7) * 1e7, false))
                  << std::endl;
        return ExitStatus::too_small;
    }
    // s.size stays unset on purpose of later tests: print_configuration reads it to say that the
    // size was worked out, not given.
    s.size_bytes = *size;
    s.qemu_size = get_qemu_adjusted_image_size(s.size_bytes);
    return std::nullopt;
}

// Shared by the plan and the build. Any filesystem error raised while they compute sizes is
// reported this way, with the first path it carries.
ExitStatus supplied_file_not_found(const fs::filesystem_error& e) {
    std::cerr << fmt::format("Supplied File Not Found: {}", e.path1().string()) << std::endl;
    return ExitStatus::invalid_input;
}

// Follows the path of check_and_build up to the size checks, then prints a plan instead of
// counting down. plan_card does the size calculations that the build does step by step.
ExitStatus check_and_plan(CliSettings& s, CLILogger& logger) {
    if (const auto status = check_choices(s, logger)) {
        return *status;
    }
    CardPlanRequest request;
    request.content = content_choice(s);
    request.build_dir = *s.build_dir;
    // An empty size asks the plan to choose one; a given size is passed on as bytes.
    request.size = s.size ? std::optional(s.size_bytes) : std::nullopt;
    request.shrink = is_yes(s.shrink);
    CardPlan plan;
    try {
        plan = plan_card(request, &logger);
    } catch (const fs::filesystem_error& e) {
        return supplied_file_not_found(e);
    }
    // Written back because the size checks below read the settings, not the plan.
    s.size_bytes = plan.image_size;
    s.physical_size = plan.physical_size;
    // A size the plan chose itself takes the content, or the plan says that
    // none does; only one asked for is refused as the build refuses it.
    const auto status = s.size ? check_sizes(s, plan.required_image_size) : check_sd_card_size(s);
    if (status) {
        return *status;
    }
    const std::vector<std::pair<std::string, std::string>> choices = {
        {"Time zone", *s.timezone}, {"WiFi country", wifi_country_text(s)}};
    // What this machine lacks is listed as part of the plan and does not change the status,
    // whereas check_and_build refuses to start for it.
    std::cout << card_plan_text(plan, choices, missing_for_build(cli_build_needs(s))) << std::flush;
    return ExitStatus::ok;
}

// Goes from the choices to a finished build. The order matters: the content gives the required
// size, that gives the image size, and the building space follows from the emulator's size.
// Everything that can be refused is refused before the countdown.
ExitStatus check_and_build(CliSettings& s, CLILogger& logger, TempFolders& temp_folders) {
    if (const auto status = check_choices(s, logger)) {
        return *status;
    }

    const Collection collection = get_collection(content_choice(s));
    // Made absolute once, so that the cache folder, the free space and the messages refer to the
    // same full path.
    const fs::path build_dir = fs::absolute(*s.build_dir);
    fs::path cache_folder;
    std::uint64_t free_space = 0;
    // Either call may throw for a folder that cannot be used; both failures end with one message
    // that names the folder.
    try {
        cache_folder = get_cache(build_dir);
        free_space = get_free_space_in_dir(build_dir);
    } catch (const std::exception& e) {
        std::cout << fmt::format("Unable to use build folder {}: {}", build_dir.string(), e.what())
                  << std::endl;
        return ExitStatus::invalid_input;
    }
    // Declared outside the try block because the checks after it still read both values.
    double required_image_size = 0;
    double building_space = 0;
    try {
        required_image_size = get_required_image_size(collection, &logger);
        // Has to come before the next lines: without --size, s.size_bytes and s.qemu_size have no
        // chosen value until this has run.
        if (const auto status = choose_default_size(s, required_image_size)) {
            return *status;
        }
        s.physical_size = physical_image_size(required_image_size, s.size_bytes, is_yes(s.shrink));
        s.human_size = human_readable_size(static_cast<double>(s.physical_size), false);
        // Printed before the size checks, so that the user sees the settings even when the build
        // is then refused.
        print_configuration(s);
        building_space = get_required_building_space(collection, cache_folder, &logger,
                                                     static_cast<double>(s.qemu_size));
    } catch (const fs::filesystem_error& e) {
        return supplied_file_not_found(e);
    }

    if (const auto status = check_sizes(s, required_image_size)) {
        return *status;
    }
    // Only less than the needed space is refused; an exact fit passes, as in the text of the plan.
    if (static_cast<double>(free_space) < building_space) {
        std::cerr << fmt::format("Not enough space available at {} ({}) to build image ({})",
                                 build_dir.string(),
                                 human_readable_size(static_cast<double>(free_space)),
                                 human_readable_size(building_space))
                  << std::endl;
        return ExitStatus::invalid_input;
    }

    if (const auto status = check_build_needs(s)) {
        return *status;
    }
    // Read before the countdown, so that a bad value in the environment ends the tool before
    // anything starts. The same override sets the countdown's tick and the build's pauses.
    std::optional<std::chrono::milliseconds> pause;
    try {
        pause = pause_override_from_environment();
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << std::endl;
        return ExitStatus::invalid_input;
    }
    if (!countdown(pause.value_or(std::chrono::seconds(1)))) {
        return ExitStatus::interrupted;
    }

    // Declared before the interrupt watch, whose callback holds a reference to it: locals are
    // destroyed in reverse order, so the watch goes first.
    CancelEvent cancel_event;
    // A signal sent to this process alone would leave the emulator, a child
    // it does not reach, running: stop what the build started, then end.
    InterruptWatch interrupt_watch([&](const std::string& signal) {
        logger.err(fmt::format("Build interrupted ({}): stopping it", signal));
        // The removal of the temporary folders is passed as a callback, so end_interrupted_work
        // decides when it runs relative to the cancelling.
        end_interrupted_work(cancel_event, [&] { temp_folders.remove_all(); });
    });
    try {
        // The log tells what failed; the status lets scripts tell too.
        if (run_installation(installation_args(s, &logger, &cancel_event, pause))) {
            // A true result from run_installation means failure, not success.
            return ExitStatus::build_failed;
        }
    } catch (const MasterImageUnavailable&) {
        // Handlers are tried in order, so this one stands before the general one to keep its own
        // status. Both cancel the event first, so that work still tied to it is told to stop.
        cancel_event.cancel();
        return ExitStatus::invalid_input;
    } catch (const std::exception&) {
        cancel_event.cancel();
        return ExitStatus::build_failed;
    }
    return ExitStatus::ok;
}

}  // namespace
}  // namespace hotspot
