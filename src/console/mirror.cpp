#include "console/mirror.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "archive/image_file.hpp"
#include "console/exit_status.hpp"
#include "console/mirror_serve.hpp"
#include "console/tool_options.hpp"
#include "content/content.hpp"
#include "fmt/format.h"
#include "mirror/mirror.hpp"
#include "pipeline/master_file.hpp"
#include "util/cli_logger.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// "KEY=FILE" names the content list entry KEY. A source that is itself an
// existing file is a path, even with "=" in its name; any other "KEY=" is
// taken at its word, so that a mistyped key is named as such rather than
// reported as a missing file.
MirrorItem source_item(const std::string& source) {
    std::error_code ec;
    if (const auto eq = source.find('=');
        eq != std::string::npos && eq > 0 && !fs::exists(source, ec)) {
        return describe_source(fs::absolute(source.substr(eq + 1)), source.substr(0, eq));
    }
    return describe_source(fs::absolute(source));
}

// A master image is checked before the mirror takes it, rather than
// failing a build at its first stage; its entry gets what the check read.
MirrorItem checked(MirrorItem item) {
    if (item.key != "hotspot_master_image") {
        return item;
    }
    try {
        const MasterFacts facts =
            check_master_file(item.path, image_member_name(item.path.filename().string()));
        item.expanded_size = facts.image_size;
        item.root_partition_size = facts.root_partition_size;
    } catch (const NotAMasterImage& e) {
        throw MirrorError(
            fmt::format("Refusing {} as hotspot_master_image: {}", item.path.string(), e.what()));
    }
    return item;
}

int run(Logger& logger, const auto& body) {
    try {
        body();
        return exit_code(ExitStatus::ok);
    } catch (const MirrorError& e) {
        logger.err(e.what());
    } catch (const std::exception& e) {
        logger.err(fmt::format("The mirror could not be made: {}", e.what()));
    }
    return exit_code(ExitStatus::failed);
}

}  // namespace

int mirror_main(const std::string& program, const std::vector<std::string>& args) {
    // The server parses its own options.
    if (!args.empty() && args.front() == "serve") {
        return mirror_serve_main(program, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    CLI::App app("Content mirror: builds without the internet", program + " mirror");
    auto* make =
        app.add_subcommand("make",
                           "Make (or add to) a mirror folder from local files: master image (.img, "
                           ".img.xz or ZIP), "
                           "app packs, ZIM files, packaged sites");
    std::string folder;
    std::vector<std::string> sources;
    make->add_option("FOLDER", folder, "The mirror folder (new, empty, or a mirror)")->required();
    make->add_option("SOURCE", sources,
                     "A file, or KEY=FILE for the content list entry KEY (a file bearing an "
                     "entry's name is that entry)")
        ->required();
    app.add_subcommand("serve", "Serve a mirror folder over HTTP (see serve --help)");
    auto* exporter = app.add_subcommand(
        "export",
        "Make a mirror of a finished build folder's cache, to repeat the build elsewhere");
    std::string build;
    std::string out;
    exporter->add_option("--build", build, "Build folder holding the cache")->required();
    exporter->add_option("OUT", out, "The mirror folder (new, empty, or a mirror)")->required();
    app.require_subcommand(1, 1);
    if (const auto status = parse_tool_args(app, args)) {
        return exit_code(*status);
    }

    CLILogger logger;
    if (make->parsed()) {
        return run(logger, [&] {
            std::vector<MirrorItem> items;
            items.reserve(sources.size());
            for (const auto& source : sources) {
                items.push_back(checked(source_item(source)));
            }
            make_mirror(fs::absolute(folder), items, &logger);
        });
    }
    return run(logger, [&] {
        // A cache may hold a file that a build left damaged: it is left out,
        // named, and the mirror is made of the rest.
        CacheItems cache = describe_build_cache(fs::absolute(build), &logger);
        std::size_t left_out = cache.damaged.size();
        std::vector<MirrorItem> items;
        for (auto& item : cache.items) {
            try {
                items.push_back(checked(std::move(item)));
            } catch (const MirrorError& e) {
                logger.err(fmt::format("Leaving out a damaged file: {}", e.what()));
                ++left_out;
            }
        }
        left_out += make_mirror(fs::absolute(out), items, &logger, OnDamaged::skip);
        if (left_out > 0) {
            logger.err(
                fmt::format("{} damaged file{} of the cache left out, named above: the "
                            "mirror holds the rest, and builds download {} as usual.",
                            left_out, left_out == 1 ? "" : "s", left_out == 1 ? "it" : "them"));
        }
    });
}

}  // namespace hotspot
