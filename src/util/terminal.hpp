#pragma once

namespace hotspot {

// Whether the process' standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();

}  // namespace hotspot
