#include "support/x_session.hpp"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace hotspot::testing {

using namespace std::chrono_literals;

XSession::XSession() {
    SubprocessOptions options;
    options.stderr_mode = Output::discard;
    const std::string screen =
        std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24";
    xvfb_.emplace(Command{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen},
                  options);
    const auto number = xvfb_->read_line(20s);
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    ::setenv("DISPLAY", (":" + *number).c_str(), 1);

    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-gui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("Cannot create a runtime folder");
    }
    runtime_dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    // No accessibility bus, no desktop settings daemon and no Wayland: the
    // same GTK whatever the machine runs, and nothing left behind.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("GTK_THEME");
}

XSession::~XSession() {
    xvfb_.reset();  // kills and reaps the server
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
}

}  // namespace hotspot::testing
