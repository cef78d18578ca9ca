#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {

// The calls the stand-in programs (tests/standins) receive while this lives.
// It points STANDIN_CALLS at a file of its own; each stand-in appends one
// line per call: its name, then each argument, separated by tabs, e.g.
// "diskutil\tunmountDisk\t/dev/disk2".
class StandinCalls {
  public:
    // The lines so far; none before the first call.
    std::vector<std::string> lines() const {
        std::ifstream in(file_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // Forgets the calls so far.
    void clear() const { std::filesystem::remove(file_); }

  private:
    ScratchFolder folder_;
    std::filesystem::path file_ = folder_.path() / "calls";
    ScopedEnv env_{"STANDIN_CALLS", file_.string()};
};

}  // namespace hotspot::testing
