#pragma once

#include <string_view>

#include "util/logger.hpp"

namespace hotspot {

// For functions whose callers may pass no logger at all: the line goes to the
// logger when there is one.
inline void log_std(Logger* logger, std::string_view text) {
    if (logger != nullptr) {
        logger->std(text);
    }
}

inline void log_detail(Logger* logger, std::string_view text) {
    if (logger != nullptr) {
        logger->detail(text);
    }
}

inline void log_err(Logger* logger, std::string_view text) {
    if (logger != nullptr) {
        logger->err(text);
    }
}

}  // namespace hotspot
