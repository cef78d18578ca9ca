#include "util/temp_file.hpp"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::string random_stem() {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof chars - 2);
    std::string stem = "quarn-";
    for (int i = 0; i < 10; ++i) {
        stem += chars[pick(engine)];
    }
    return stem;
}

}  // namespace

fs::path write_temp_file(std::string_view contents, std::string_view suffix) {
    const fs::path folder = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path path = folder / (random_stem() + std::string(suffix));
        // "x": never reuse a file that someone else made under the same name.
        std::FILE* file = std::fopen(path.string().c_str(), "wbx");
        if (file == nullptr) {
            if (errno == EEXIST) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "Cannot create " + path.string());
        }
        const bool written =
            std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
        const int error = errno;
        if (std::fclose(file) != 0 || !written) {
            std::error_code ignored;
            fs::remove(path, ignored);
            throw std::system_error(written ? errno : error, std::generic_category(),
                                    "Cannot write " + path.string());
        }
        return path;
    }
    throw std::system_error(EEXIST, std::generic_category(),
                            "Cannot find a free temporary file name in " + folder.string());
}

}  // namespace hotspot
