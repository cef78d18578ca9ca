/*
 * Gives callers the header's constant as a std::string of their own.
 */
#include "util/version.hpp"

namespace hotspot {

std::string get_version_str() {
    return VERSION;
}

}  // namespace hotspot
