/*
 * Turns the release badge's answer into a download address: the tag read from the JSON gives both
 * the folder and, less its first character, the version in the file name. A failed lookup ends at
 * the web site instead of reaching the caller as an exception.
 */
#include "gui/etcher_download.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "transfer/download.hpp"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace hotspot::gui {

std::string etcher_file_name(Platform host, const std::string& machine,
                             const std::string& version) {
    switch (host) {
        case Platform::on_linux:
            return fmt::format("etcher-electron-{}-{}.AppImage", version,
                               machine == "x86_64" ? "x86_64" : "i386");
        case Platform::on_win32:
            return fmt::format("Etcher-Portable-{}-{}.exe", version,
                               machine == "AMD64" ? "x64" : "x86");
        case Platform::on_darwin:
            return fmt::format("Etcher-{}.dmg", version);
    }
    // Inside latest_etcher_address this throw is caught too and becomes the web site.
    throw std::runtime_error("platform not supported");
}

std::string latest_etcher_address(const EtcherAddresses& addresses, Platform host,
                                  const std::string& machine) {
    try {
        const auto body = http_get_text(addresses.release_badge);
        if (!body) {
            return addresses.web_site;
        }
        const auto badge = nlohmann::json::parse(*body);
        // A missing "value" or one that is not a string throws here, which leads to the catch
        // below.
        const std::string tag = badge.at("value").get<std::string>();
        if (tag.empty()) {
            return addresses.web_site;
        }
        // With tag "v1.2.3" on 64-bit Linux this appends
        // "v1.2.3/etcher-electron-1.2.3-x86_64.AppImage".
        return addresses.download_base + tag + "/" + etcher_file_name(host, machine, tag.substr(1));
    } catch (const std::exception&) {
        // Never reported: the web site offers every release anyway.
        return addresses.web_site;
    }
}

std::string host_machine() {
#ifdef _WIN32
    const char* architecture = std::getenv("PROCESSOR_ARCHITECTURE");
    // A std::string must not be built from a null pointer, so an unset variable gives "".
    return architecture != nullptr ? architecture : "";
#else
    utsname name{};
    return uname(&name) == 0 ? name.machine : "";
#endif
}

}  // namespace hotspot::gui
