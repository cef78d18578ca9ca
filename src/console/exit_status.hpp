#pragma once

namespace hotspot {

// The statuses the console tools end with, as the README's tables give
// them; scripts tell by them what happened. Some share a number: each tool
// names the one it means.
enum class ExitStatus : int {
    ok = 0,
    failed = 1,         // the tool's work failed, or what it was given is unusable
    invalid_input = 1,  // cli: invalid input or environment, found before the build
    usage_error = 2,    // a command line the parser refuses (cli says invalid_input)
    no_catalog = 2,     // cli: no catalog could be fetched
    too_small = 3,      // cli: the image or the card too small, found before the build
    build_failed = 4,   // cli: the build failed, or the card was not written
    interrupted = 130,  // the shell's status for an interrupt
};

// The process's exit code for `status`.
constexpr int exit_code(ExitStatus status) {
    return static_cast<int>(status);
}

}  // namespace hotspot
