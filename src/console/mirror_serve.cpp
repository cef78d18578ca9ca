#include "console/mirror_serve.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "console/exit_status.hpp"
#include "console/interrupt_watch.hpp"
#include "console/tool_options.hpp"
#include "mirror/mirror.hpp"
#include "mirror/mirror_server.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

// The addresses other hosts reach this one by: every IPv4 address of an
// interface that is up, loopback left out.
std::vector<std::string> lan_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // A failure gives an empty list rather than an error; serving_addresses still adds loopback to
    // it.
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // ifa_addr is null for an interface without an address, so this test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // An address that appears on several interfaces is listed once, at its first place.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

std::vector<std::string> serving_addresses(const std::string& bind_address) {
    if (bind_address != "0.0.0.0") {
        return {bind_address};
    }
    auto addresses = lan_addresses();
    addresses.emplace_back("127.0.0.1");
    return addresses;
}

// A whole settings file: every address a build and the window use, the
// lists and the connection test reaching the mirror, the others as this
// process has them (so a settings file of its own carries over).
std::string settings_file(const std::string& address, int port) {
    const auto base = fmt::format("http://{}:{}/", address, port);
    nlohmann::ordered_json file;
    for (const auto& [key, value] : address_settings(settings())) {
        file[key] = value;
    }
    file["catalog_url"] = base + MIRROR_CATALOG;
    file["contents_url"] = base + MIRROR_CONTENTS;
    // The window's connection check asks for these before a build: the
    // mirror's own lists, not a server the build never uses. The mirror
    // speaks HTTP only, so the "https" one is an http address too.
    file["http_proxy_test_url"] = base + MIRROR_CATALOG;
    file["https_proxy_test_url"] = base + MIRROR_CONTENTS;
    return file.dump(4);
}

}  // namespace

int mirror_serve_main(const std::string& program, const std::vector<std::string>& args) {
    CLI::App app("Serve a mirror folder to the builds of the local network",
                 program + " mirror serve");
    std::string folder;
    int port = 8080;
    std::string bind_address = "0.0.0.0";
    app.add_option("FOLDER", folder, "Mirror folder (holding contents.json)")->required();
    app.add_option("--port", port, "TCP port; 0 picks a free one")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--bind", bind_address, "Address to listen on")->capture_default_str();
    if (const auto status = parse_tool_args(app, args)) {
        return exit_code(*status);
    }

    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        std::cerr << fmt::format(
            "{} does not exist: give the folder that `mirror make` or "
            "`mirror export` made.\n",
            folder);
        return exit_code(ExitStatus::failed);
    }
    if (!fs::is_directory(folder, ec)) {
        std::cerr << fmt::format(
            "{} is not a folder: give the mirror folder, which holds "
            "{}.\n",
            folder, MIRROR_CONTENTS);
        return exit_code(ExitStatus::failed);
    }
    if (!fs::is_regular_file(fs::path(folder) / MIRROR_CONTENTS, ec)) {
        std::cerr << fmt::format("{} is not a mirror folder: it has no {}.\n", folder,
                                 MIRROR_CONTENTS);
        return exit_code(ExitStatus::failed);
    }
    // The request log goes to standard error, one whole line per call.
    std::mutex log_mutex;
    const auto request_log = [&log_mutex](const std::string& line) {
        const std::lock_guard lock(log_mutex);
        std::cerr << line << std::endl;
    };
    std::unique_ptr<MirrorServer> server;
    try {
        server = std::make_unique<MirrorServer>(folder, bind_address, port, request_log);
    } catch (const std::exception& e) {
        std::cerr << e.what() << ".\n";
        return exit_code(ExitStatus::failed);
    }

    std::cout << fmt::format("Serving mirror {} on port {}.\n", server->folder().string(),
                             server->port());
    const auto addresses = serving_addresses(bind_address);
    std::cout << "Point a build or the window at it with this settings file (save it as a "
                 "file, then run with QUARN_HOTSPOT_SETTINGS=FILE):\n";
    std::cout << settings_file(addresses.front(), server->port()) << '\n';
    if (addresses.size() > 1) {
        std::cout << fmt::format(
            "It answers on {} too: where the building machine reaches it by one of these, put "
            "that one in place of {}.\n",
            fmt::join(addresses.begin() + 1, addresses.end(), ", "), addresses.front());
    }
    std::cout << "Stop it with Ctrl+C." << std::endl;  // a parent on the pipe sees it now

    InterruptWatch watch([&server](const std::string&) { server->stop(); });
    server->run();
    std::cout << "Stopped." << std::endl;
    return exit_code(ExitStatus::ok);
}

}  // namespace hotspot
