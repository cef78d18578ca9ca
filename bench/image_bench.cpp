// Extracts an image file (.img, .img.xz or .zip) with extract_image and
// prints the time it took, the room the image takes on disk and the
// process's peak resident memory, as key=value pairs for image_xz.sh.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "archive/image_file.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE_FILE DEST [SHA256]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dest = argv[2];
    const std::optional<std::string> sha =
        argc == 4 ? std::optional<std::string>(argv[3]) : std::nullopt;
    try {
        const auto start = std::chrono::steady_clock::now();
        hotspot::extract_image(argv[1], dest, "", sha);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        struct stat st {};
        if (::stat(dest.c_str(), &st) != 0) {
            std::perror(dest.c_str());
            return 1;
        }
        // ru_maxrss is in KiB on Linux; st_blocks counts 512-byte units.
        std::printf("bytes=%ju\nallocated=%ju\nseconds=%.6f\npeak_rss_kib=%ld\n",
                    static_cast<std::uintmax_t>(std::filesystem::file_size(dest)),
                    static_cast<std::uintmax_t>(st.st_blocks) * 512, took.count(), usage.ru_maxrss);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
