#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace hotspot::testing {

// A fresh folder under the temporary folder, removed with everything in it
// when the test ends, whether it passed or not.
class ScratchFolder {
  public:
    ScratchFolder() : ScratchFolder(std::filesystem::temp_directory_path(), "quarn-test") {}
    // One of a fixture's own inside `parent`, named `prefix-XXXXXX`.
    ScratchFolder(const std::filesystem::path& parent, const std::string& prefix) {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("Cannot create a scratch folder in " + parent.string());
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Writes a file, executable when asked (stand-in host tools).
    std::string write(const std::string& name, const std::string& text,
                      bool executable = false) const {
        const auto file = path_ / name;
        std::ofstream(file) << text;
        if (executable) {
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
        return file.string();
    }

  private:
    std::filesystem::path path_;
};

}  // namespace hotspot::testing
