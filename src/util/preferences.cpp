/*
 * Reads and saves a JSON settings file in the user's configuration folder, and works out proxy
 * addresses from it and the environment. The settings and the proxy map are each cached for the
 * process under one mutex, which is not recursive. The proxy lookup goes through the cached
 * settings, so it must start with the mutex free. Saving replaces the file and can refresh the
 * cached settings, while the proxy map stays until a reload is asked for. Separate helpers split a
 * proxy address into host and port, and mask its credentials.
 */
#include "util/preferences.hpp"

#include <curl/curl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "fmt/format.h"
#include "util/platform.hpp"
#include "util/temp_file.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::mutex cache_mutex;
std::optional<Preferences> cached_prefs;
std::optional<ProxyMap> cached_proxies;

// Unset and empty both come back as "", which callers here take as not set.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

fs::path home_folder() {
    if (std::string home = env("HOME"); !home.empty()) {
        return home;
    }
    if (platform() == Platform::on_win32) {
        return env("HomePath");
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return fs::current_path();
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    // A part the address lacks, such as a port, comes back as an error code and becomes an empty
    // text. Text that curl hands out belongs to the caller, hence the copy and curl_free.
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return "";
    }
    std::string out = text;
    curl_free(text);
    return out;
}

}  // namespace

// Creates the folder even when the caller only wants to read, and raises when that fails.
fs::path get_prefs_path() {
    fs::path folder;
    switch (platform()) {
        case Platform::on_win32: {
            const std::string local = env("LOCALAPPDATA");
            folder = local.empty() ? home_folder() : fs::path(local);
            break;
        }
        case Platform::on_linux:
            folder = home_folder() / ".config";
            break;
        case Platform::on_darwin:
            folder = home_folder() / "Library" / "Application Support";
            break;
    }
    fs::create_directories(folder);
    return folder / "quarn-hotspot.prefs";
}

Preferences read_preferences() {
    const fs::path path = get_prefs_path();
    // A file that is there but cannot be read counts as empty, as a
    // malformed one does, and is reported the same way.
    const auto report = [&](const std::string& failure) {
        std::cout << fmt::format("Failed to parse prefs at {}: {}", path.string(), failure)
                  << std::endl;
        return Preferences::object();
    };
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        // No file yet is the normal first run, so it gives empty settings without a message.
        return error == ENOENT ? Preferences::object()
                               : report(std::generic_category().message(error));
    }
    std::string text;
    char block[4096];
    while (const std::size_t n = std::fread(block, 1, sizeof block, file)) {
        text.append(block, n);
    }
    // Taken before fclose, which may change errno. fread returns 0 both at the end and on failure;
    // ferror tells them apart.
    const int error = std::ferror(file) != 0 ? errno : 0;
    std::fclose(file);
    if (error != 0) {
        return report(std::generic_category().message(error));
    }
    try {
        Preferences prefs = Preferences::parse(text);
        // Valid JSON of another kind, such as a list, gives empty settings too, so callers can
        // rely on an object.
        return prefs.is_object() ? prefs : Preferences::object();
    } catch (const std::exception& e) {
        return report(e.what());
    }
}

Preferences get_prefs(bool force_reload) {
    std::lock_guard lock(cache_mutex);
    if (!cached_prefs || force_reload) {
        cached_prefs = read_preferences();
    }
    // Copied out while the lock is still held, so callers work on their own settings and not on
    // the cache.
    return *cached_prefs;
}

bool save_prefs(const Preferences& prefs, bool auto_reload) {
    fs::path path;
    fs::path part;
    try {
        path = get_prefs_path();
        // Written beside the file then renamed over it: a failed save never
        // leaves half a file behind. The addresses may carry a proxy password,
        // so the file is for its owner alone.
        part = path.string() + ".part";
        std::error_code ignored;
        fs::remove(part, ignored);  // what an interrupted save left
        write_private_file(part, prefs.dump(4, ' ', true));
        fs::rename(part, path);
    } catch (const std::exception& e) {
        // Still empty when get_prefs_path raised: then there is no partial file to remove.
        if (!part.empty()) {
            std::error_code ignored;
            fs::remove(part, ignored);
        }
        std::cout << fmt::format("Failed to save prefs to {}: {}", path.string(), e.what())
                  << std::endl;
        return false;
    }
    if (auto_reload) {
        // get_prefs takes cache_mutex itself, so save_prefs must not be called with it held.
        get_prefs(true);
    }
    return true;
}

ProxyMap read_proxies(bool load_env) {
    ProxyMap proxies;
    const Preferences prefs = get_prefs();
    for (const auto& [key, scheme] : {std::pair{"HTTP_PROXY", "http"}, {"HTTPS_PROXY", "https"}}) {
        const auto it = prefs.find(key);
        if (it != prefs.end() && it->is_string() && !it->get<std::string>().empty()) {
            proxies[scheme] = it->get<std::string>();
        }
        // Checked after the settings, so a variable that is set wins over the file; an empty one
        // leaves the file's address in place.
        if (load_env && !env(key).empty()) {
            proxies[scheme] = env(key);
        }
    }
    return proxies;
}

// load_env counts only when the map is read; a cached map is returned as it is.
ProxyMap get_proxies(bool load_env, bool force_reload) {
    {
        // This lock ends before read_proxies, which takes the same mutex through get_prefs and
        // would deadlock. Two threads may therefore both read, and the map stored last stays.
        std::lock_guard lock(cache_mutex);
        if (cached_proxies && !force_reload) {
            return *cached_proxies;
        }
    }
    ProxyMap proxies = read_proxies(load_env);
    std::lock_guard lock(cache_mutex);
    cached_proxies = proxies;
    return proxies;
}

bool proxies_loaded() {
    std::lock_guard lock(cache_mutex);
    return cached_proxies.has_value();
}

std::pair<std::string, std::string> split_proxy(const std::string& address) {
    if (address.empty()) {
        return {"", ""};
    }
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                            CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        std::string host = url_part(url.get(), CURLUPART_HOST);
        const std::string user = url_part(url.get(), CURLUPART_USER);
        const std::string password = url_part(url.get(), CURLUPART_PASSWORD);
        if (!user.empty() || !password.empty()) {
            host = user + (password.empty() ? "" : ":" + password) + "@" + host;
        }
        return {host, url_part(url.get(), CURLUPART_PORT)};
    }
    const auto colon = address.rfind(':');
    std::string host = colon == std::string::npos ? address : address.substr(0, colon);
    if (const auto scheme = host.find("://"); scheme != std::string::npos) {
        host = host.substr(scheme + 3);
    }
    return {host, colon == std::string::npos ? "" : address.substr(colon + 1)};
}

std::string redact_url(const std::string& address) {
    const auto scheme = address.find("://");
    // Searching from after the scheme keeps its two slashes from being taken for the start of the
    // path.
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = address.find('@', from);
    const auto slash = address.find('/', from);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) {
        return address;
    }
    return address.substr(0, from) + "****@" + address.substr(at + 1);
}

}  // namespace hotspot
