/*
 * Prepares what the playbook bundle needs and runs it in two phases. build_extra_vars turns the
 * options into variables and names the secret ones; run_phase_one copies the homepage, branding
 * and catalogs into the machine, completes the variables and starts the first run; run_phase_two
 * does the last one. The catalog addresses in the variables and the places the catalogs are copied
 * to both come from catalog_records, so the bundle finds each file where it was put. Phase two
 * expects the variables as phase one left them, with the branding flag set.
 */
#include "pipeline/corvelle_build.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

#include "content/catalog.hpp"
#include "content/content.hpp"
#include "content/homepage.hpp"
#include "util/settings.hpp"
#include "util/temp_file.hpp"
#include "util/version.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// catalog_local_url puts this in front of a path and put_catalogs cuts it off again, so both must
// use the same text.
constexpr const char* file_prefix = "file://";

// yaml-cpp tags a quoted scalar "!" and a plain one "?"; the long form is an explicit !!str.
bool is_text_tag(const std::string& tag) {
    return tag == "!" || tag == "tag:yaml.org,2002:str";
}

// A quoted or !!str scalar must stay text when read back.
bool needs_quotes(const YAML::Node& scalar) {
    // A scalar written plain in the source is emitted plain, so a number stays a number.
    if (!is_text_tag(scalar.Tag())) {
        return false;
    }
    // Tries the same characters as a plain scalar: if they would no longer be read as text, quotes
    // are needed. A quoted "12" would come back as a number and is quoted again, while a quoted
    // "hello" is not.
    YAML::Node plain(scalar.Scalar());
    plain.SetTag("?");
    return !is_text(plain);
}

// Walks the tree itself so that the quoting rule reaches every key and value at any depth. Tags
// and anchors are not written; a node shared by several parents is written out in full at each
// place.
void emit_node(YAML::Emitter& out, const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto& item : node) {
                out << YAML::Key;
                emit_node(out, item.first);
                out << YAML::Value;
                emit_node(out, item.second);
            }
            out << YAML::EndMap;
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& item : node) {
                emit_node(out, item);
            }
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Scalar:
            if (needs_quotes(node)) {
                // Holds for the next scalar only, so it must come directly before the value.
                out << YAML::DoubleQuoted;
            }
            out << node.Scalar();
            break;
        default:
            // Covers both null and undefined nodes.
            out << YAML::Null;
            break;
    }
}

void put_branding(GuestShell& machine, const std::optional<fs::path>& file, const char* name,
                  bool& has_custom_branding) {
    if (!file) {
        return;
    }
    // The name in the machine is fixed, whatever the user's file is called. The flag is only ever
    // raised, so after several calls it tells whether at least one file was given.
    machine.put_file(*file, fmt::format("{}/{}", BRANDING_PATH, name));
    has_custom_branding = true;
}

void put_catalogs(GuestShell& machine, Logger* logger) {
    const auto catalogs = get_catalogs(logger);
    if (!catalogs) {
        throw std::runtime_error("Unable to fetch the catalogs: the playbook cannot run");
    }
    const auto records = catalog_records();
    // Catalogs and records are matched by position alone, so get_catalogs must return them in the
    // order of CATALOGS().
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A missing catalog stops the build instead of leaving the playbook with an address that
        // has no file.
        if (i >= catalogs->size()) {
            throw std::runtime_error(fmt::format("No catalog was fetched for {}",
                                                 records[i]["name"].get<std::string>()));
        }
        const auto local_url = records[i]["local_url"].get<std::string>();
        TempFile file(catalog_to_yaml((*catalogs)[i]), ".yml", public_file_mode);
        machine.put_file(file.path(), local_url.substr(std::string_view(file_prefix).size()));
        // Removed by hand to learn of a failure, which is logged but does not end the build: the
        // machine already has its copy.
        if (const std::error_code error = file.remove(); error && logger != nullptr) {
            logger->err(error.message());
        }
    }
}

}  // namespace

std::string catalog_local_url(const std::string& catalog_name) {
    // The path starts with a slash of its own, which gives the three slashes of a local file
    // address.
    return fmt::format("{}/var/lib/ansible/catalog_{}.yml", file_prefix, catalog_name);
}

nlohmann::ordered_json catalog_records() {
    auto records = nlohmann::ordered_json::array();
    for (const auto& catalog : CATALOGS()) {
        records.push_back({{"name", catalog.name},
                           {"description", catalog.description},
                           {"url", catalog.url},
                           {"local_url", catalog_local_url(catalog.name)}});
    }
    return records;
}

std::pair<ExtraVars, std::vector<std::string>> build_extra_vars(const BuildOptions& options) {
    const auto& raspbian = get_content("raspbian_image");
    ExtraVars vars = ExtraVars::object();
    vars["installer_version"] = get_version_str();
    vars["catalogs"] = catalog_records();
    // An unknown value is passed as null, not left out, so the key is there in either case. The
    // root partition size below is treated alike.
    vars["kernel_version"] =
        raspbian.kernel_version ? ExtraVars(*raspbian.kernel_version) : ExtraVars(nullptr);
    vars["root_partition_size"] =
        options.root_partition_size ? ExtraVars(*options.root_partition_size) : ExtraVars(nullptr);
    vars["disk_size"] = options.disk_size;
    vars["project_name"] = options.name;
    // Derived here, as the homepage's links are, so that both name the same
    // hosts.
    vars["hostname"] = get_domain(options.name);
    vars["ssid"] = get_ssid(options.name);
    vars["timezone"] = options.timezone;
    // Always present: the radio stays silent until a country is set, and ""
    // asks the bundle for the world regulatory domain.
    vars["wifi_country"] = options.wifi_country;
    vars["language"] = options.language;
    vars["language_name"] = options.language_name;
    vars["kalite_languages"] = options.content.kalite_languages;
    vars["wikifundi_languages"] = options.content.wikifundi_languages;
    vars["aflatoun_languages"] = options.content.aflatoun_languages;
    vars["edupi"] = options.content.edupi;
    vars["edupi_has_resources"] = options.content.edupi_resources.has_value();
    vars["nomad"] = options.content.nomad;
    vars["mathews"] = options.content.mathews;
    vars["africatik"] = options.content.africatik;
    vars["packages"] = options.content.packages;
    vars["custom_branding_path"] = BRANDING_PATH;
    // The account the seal locks on every finished card.
    vars["guest_user"] = settings().guest_user;
    vars["admin_account"] = "admin";
    vars["admin_password"] = settings().default_admin_password;
    // Lists key names, not values. The admin password is secret even when it is the default;
    // wpa_pass is listed, and exists at all, only for a network with a password.
    std::vector<std::string> secret_keys = {"admin_password"};
    if (!options.wifi_pwd.empty()) {
        vars["wpa_pass"] = options.wifi_pwd;
        secret_keys.emplace_back("wpa_pass");
    }
    // An empty login, which the input rules accept, names no account: the
    // default login is used, with the password given if there is one.
    if (options.admin_account) {
        const auto& [login, pwd] = *options.admin_account;
        if (!login.empty()) {
            vars["admin_account"] = login;
        }
        // With an empty login and the password "x" the account is "admin" with "x"; with both
        // empty the two defaults set above remain.
        if (!login.empty() || !pwd.empty()) {
            vars["admin_password"] = pwd;
        }
    }
    return {vars, secret_keys};
}

std::string catalog_to_yaml(const YAML::Node& catalog) {
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EmitNonAscii);
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    emit_node(out, catalog);
    // The emitter records an error instead of throwing, so its state has to be checked before the
    // text is used.
    if (!out.good()) {
        throw std::runtime_error("Cannot write the catalog as YAML: " + out.GetLastError());
    }
    // The emitter does not end the document with a line break, so one is added.
    return std::string(out.c_str()) + "\n";
}

void run_phase_one(GuestShell& machine, Logger* logger, ExtraVars& extra_vars,
                   const std::vector<std::string>& secret_keys, const fs::path& homepage,
                   const Branding& branding) {
    machine.put_file(homepage, HOMEPAGE_PATH);

    bool has_custom_branding = false;
    put_branding(machine, branding.favicon, "favicon.png", has_custom_branding);
    put_branding(machine, branding.logo, "logo.png", has_custom_branding);
    put_branding(machine, branding.css, "style.css", has_custom_branding);
    // Set once all three branding files have been handled and before the run, which receives the
    // variables. The caller's object is changed, so phase two gets the flag too.
    extra_vars["has_custom_branding"] = has_custom_branding;

    // Throws when a catalog is lacking; the homepage and branding are in the machine by then, but
    // no playbook has run.
    put_catalogs(machine, logger);

    run(machine, logger, {"rename", "reconfigure"}, extra_vars, secret_keys);
}

void run_phase_two(GuestShell& machine, Logger* logger, const ExtraVars& extra_vars,
                   const std::vector<std::string>& secret_keys) {
    // The seal comes last because it locks the guest account, which the steps before it may still
    // need.
    run(machine, logger, {"move-content", "seal"}, extra_vars, secret_keys);
}

}  // namespace hotspot
