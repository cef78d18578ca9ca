#pragma once

#include <filesystem>
#include <optional>

#include "process/subprocess.hpp"

namespace hotspot::testing {

// A private X server for one run of the window's tests: Xvfb on a display
// number it picks itself (so parallel runs never collide), a 1024x768 screen
// as the smallest the window must fit, and the environment GTK reads set to
// it. The server is stopped and the runtime folder removed at the end.
class XSession {
  public:
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    static constexpr int screen_width = 1024;
    static constexpr int screen_height = 768;

  private:
    std::optional<Subprocess> xvfb_;
    std::filesystem::path runtime_dir_;
};

}  // namespace hotspot::testing
