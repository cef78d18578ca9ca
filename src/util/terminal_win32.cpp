/*
 * _isatty gives some nonzero value, not 1, for a character device.
 */
#include <io.h>

#include <cstdio>

#include "util/terminal.hpp"

namespace hotspot {

bool stdout_is_terminal() {
    return _isatty(_fileno(stdout)) != 0;
}

}  // namespace hotspot
