// Extracts one member of a ZIP file with unzip_file and prints the time it
// took, the room the file takes on disk and the process's peak resident
// memory, as key=value pairs for unzip.sh.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "archive/archive.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ARCHIVE MEMBER BUILD_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const auto out = hotspot::unzip_file(argv[1], argv[2], argv[3]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        struct stat st {};
        if (::stat(out.c_str(), &st) != 0) {
            std::perror(out.c_str());
            return 1;
        }
        // ru_maxrss is in KiB on Linux; st_blocks counts 512-byte units.
        std::printf("bytes=%ju\nallocated=%ju\nseconds=%.6f\npeak_rss_kib=%ld\n",
                    static_cast<std::uintmax_t>(std::filesystem::file_size(out)),
                    static_cast<std::uintmax_t>(st.st_blocks) * 512, took.count(), usage.ru_maxrss);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
