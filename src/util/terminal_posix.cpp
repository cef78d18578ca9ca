/*
 * A descriptor that is closed or redirected makes isatty give 0.
 */
#include <unistd.h>

#include "util/terminal.hpp"

namespace hotspot {

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace hotspot
