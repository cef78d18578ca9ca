#include "host/sleep_native.hpp"

namespace hotspot::win32 {

// This host has no Windows kernel: setting an execution state always fails.
ExecutionStateFunction native_execution_state_function() {
    return [](std::uint32_t) -> std::uint32_t { return 0; };
}

}  // namespace hotspot::win32
