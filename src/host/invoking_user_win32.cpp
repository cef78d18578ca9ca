#include "host/invoking_user.hpp"

namespace hotspot {

// No sudo on Windows: a build's files are already the user's.
void return_to_invoking_user(const std::filesystem::path&, Logger*) {}

}  // namespace hotspot
