#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace hotspot {

using Preferences = nlohmann::ordered_json;
// "http" and/or "https" to a proxy address.
using ProxyMap = std::map<std::string, std::string>;

// The per-user preferences file "quarn-hotspot.prefs" in the host's
// configuration folder (created when missing). Throws "OS Not Supported"
// for an unknown host.
std::filesystem::path get_prefs_path();

// The parsed file, or an empty object when it is missing, unreadable or
// malformed (the last two are printed on standard output).
Preferences read_preferences();

// The cached preferences, read on first use or when forced.
Preferences get_prefs(bool force_reload = false);

// Replaces the file with the object (ASCII JSON, indent 4), readable by its
// owner alone. False, with a printed line, when it cannot be written; the
// file and the cache are then left as they were.
bool save_prefs(const Preferences& prefs, bool auto_reload = true);

// Proxies from the preferences, then from HTTP_PROXY / HTTPS_PROXY when
// load_env is set: the environment wins.
ProxyMap read_proxies(bool load_env = true);

// The cached proxy mapping, built on first use or when forced.
ProxyMap get_proxies(bool load_env = true, bool force_reload = false);

// Whether get_proxies has built a mapping yet (the connection test uses the
// client's own defaults until then).
bool proxies_loaded();

// "http://user:pw@host:3128" -> ("user:pw@host", "3128"); no port gives an
// empty port; an address the URL parser refuses is cut at its last colon.
std::pair<std::string, std::string> split_proxy(const std::string& address);

// The address without any "user:password@" part, for logs.
std::string redact_url(const std::string& address);

}  // namespace hotspot
