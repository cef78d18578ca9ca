#include "console/cache.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "console/exit_status.hpp"
#include "console/tool_options.hpp"
#include "content/cache.hpp"
#include "content/catalog.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "transfer/download.hpp"
#include "util/cli_logger.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// "({contents}+{packages})": what the analysis can recognise. Either being
// 0 means the tool cannot tell current files from obsolete ones.
std::pair<size_t, size_t> known_items(Logger* logger) {
    size_t packages = 0;
    if (const auto catalogs = get_catalogs(logger)) {
        for (const auto& catalog : *catalogs) {
            packages += catalog["all"].size();
        }
    }
    return {CONTENTS().size(), packages};
}

}  // namespace

int cache_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("Cache Folder management tool", program + " cache");
    std::string build;
    app.add_option("--build", build, "Build Folder containing the cache one")->required();
    auto* show = app.add_subcommand("show", "List files in cache");
    auto* clean = app.add_subcommand("clean", "Remove obsolete files from cache");
    auto* reset = app.add_subcommand("reset", "Reset cache folder completely");
    bool keep_master = false;
    reset->add_flag("--keep-master", keep_master, "Keep the latest master image if it exists");
    app.require_subcommand(0, 1);
    // The window's cache dialog passes this; the tool behaves the same.
    bool from_window = false;
    app.add_flag("--from-window", from_window)->group("");

    if (const auto status = parse_tool_args(app, args, ToolParse::help_when_empty())) {
        return exit_code(*status);
    }

    CLILogger logger;
    std::error_code ec;
    if (!fs::is_directory(build, ec)) {
        logger.err("Build folder is not a directory.");
        return exit_code(ExitStatus::failed);
    }
    const fs::path build_folder = fs::absolute(build);
    const fs::path cache_folder = get_cache(build_folder);

    // A reset empties the folder whatever it holds, so it needs no catalog
    // and works offline. Show and clean tell current files from obsolete
    // ones by the content list and the catalogs: without a catalog every
    // package file would look obsolete, and clean would remove it.
    if (!reset->parsed()) {
        logger.step("initializing...", "");
        const auto [contents, packages] = known_items(&logger);
        const std::string counts = fmt::format("({}+{})", contents, packages);
        if (contents == 0 || packages == 0) {
            logger.err(fmt::format(
                "FAILED {}: {}. Show and clean need it to tell current files from obsolete "
                "ones (reset does not). Check your internet connection, or point "
                "QUARN_HOTSPOT_SETTINGS at a mirror's settings file.",
                counts,
                contents == 0
                    ? "the content list is empty"
                    : fmt::format("no catalog could be read from {}", settings().catalog_url)));
            return exit_code(ExitStatus::failed);
        }
        logger.succ(fmt::format(
            "OK {}: the files are recognised by the {} entr{} of the content "
            "list and the {} package{} of the catalog",
            counts, contents, contents == 1 ? "y" : "ies", packages, packages == 1 ? "" : "s"));
    }

    if (show->parsed()) {
        return list_cache_files(&logger, build_folder, cache_folder);
    }
    if (clean->parsed()) {
        return clean_cache(&logger, build_folder, cache_folder);
    }
    if (reset->parsed()) {
        return reset_cache(&logger, build_folder, cache_folder, keep_master);
    }
    std::cout << app.help();
    return exit_code(ExitStatus::ok);
}

}  // namespace hotspot
