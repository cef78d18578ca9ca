#include "util/platform.hpp"

#include <mutex>
#include <utility>

namespace hotspot {
namespace {

std::mutex& platform_mutex() {
    static std::mutex m;
    return m;
}

std::string& platform_value() {
    static std::string value = native_platform();
    return value;
}

}  // namespace

std::string native_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

const std::string& platform() {
    std::lock_guard lock(platform_mutex());
    return platform_value();
}

std::string set_platform(std::string name) {
    std::lock_guard lock(platform_mutex());
    return std::exchange(platform_value(), std::move(name));
}

}  // namespace hotspot
