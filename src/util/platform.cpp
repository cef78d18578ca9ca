/*
 * Names the host platforms and holds the process-wide choice between them. The value starts as the
 * build target's, is read with an atomic load and swapped with an atomic exchange, so threads may
 * read it while another replaces it.
 */
#include "util/platform.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

namespace hotspot {
namespace {

std::atomic<Platform>& platform_value() {
    // Built on first use, so a call during another file's static initialisation already finds it
    // set.
    static std::atomic<Platform> value{native_platform()};
    return value;
}

}  // namespace

std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::on_linux:
            return "linux";
        case Platform::on_darwin:
            return "darwin";
        case Platform::on_win32:
            return "win32";
    }
    // Reached only by a value cast from outside the enumerators.
    throw std::invalid_argument("Unknown platform");
}

Platform platform_from_name(std::string_view name) {
    for (const Platform p : {Platform::on_linux, Platform::on_darwin, Platform::on_win32}) {
        if (platform_name(p) == name) {
            return p;
        }
    }
    throw std::invalid_argument("Unknown platform name: " + std::string(name));
}

Platform native_platform() {
#if defined(_WIN32)
    return Platform::on_win32;
#elif defined(__APPLE__)
    return Platform::on_darwin;
#else
    return Platform::on_linux;
#endif
}

Platform platform() {
    return platform_value().load();
}

Platform set_platform(Platform platform) {
    return platform_value().exchange(platform);
}

}  // namespace hotspot
