#pragma once

// A build started with sudo runs as root, but its files land in the folder
// of the user who typed the command. They go back to that user, so that the
// next build, the cache tool or the window, run as that user, can use,
// refill and remove them.

#include <filesystem>

#include "util/logger.hpp"

namespace hotspot {

// Every file and folder below `folder` that root owns and whose parent the
// invoking user owns (sudo's SUDO_UID and SUDO_GID) becomes that user's,
// folders before what they hold; other file systems are left alone. Does
// nothing unless the program runs as root under sudo and `folder` is that
// user's. A failure is logged, never thrown: the build's result does not
// hang on it.
void return_to_invoking_user(const std::filesystem::path& folder, Logger* logger);

}  // namespace hotspot
