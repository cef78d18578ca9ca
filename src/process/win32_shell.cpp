/*
 * Forwards shell calls to a swappable set of functions held in one static object behind a mutex. A
 * call takes its own copy of the set first, so a swap affects later calls and one already under
 * way finishes with the old functions.
 */
#include "process/win32_shell.hpp"

#include <mutex>
#include <utility>

namespace hotspot::win32 {
namespace {

std::mutex& functions_mutex() {
    static std::mutex m;
    return m;
}

// Filled with the host's functions on first use. Hold functions_mutex() for as long as the
// returned reference is used.
ShellFunctions& current() {
    static ShellFunctions functions = native_shell_functions();
    return functions;
}

// A copy, so a call never runs under the lock nor races a replacement.
ShellFunctions snapshot() {
    std::lock_guard lock(functions_mutex());
    return current();
}

}  // namespace

ShellFunctions set_shell_functions(ShellFunctions functions) {
    std::lock_guard lock(functions_mutex());
    return std::exchange(current(), std::move(functions));
}

int shell_execute(const std::string& verb, const std::string& file, const std::string& parameters,
                  int show_command) {
    return snapshot().shell_execute(verb, file, parameters, show_command);
}

bool is_user_an_admin() {
    return snapshot().is_user_an_admin();
}

}  // namespace hotspot::win32
