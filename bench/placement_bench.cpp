// Places one cached file on a mounted data partition the way the copy stage
// does, and prints the time it took, as key=value pairs for placement.sh.
//   placement_bench extract CACHED_ARCHIVE MOUNT_POINT  (extract_and_move to MOUNT/placed)
//   placement_bench copy CACHED_FILE MOUNT_POINT        (copy to MOUNT/placed.bin)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "content/placement.hpp"
#include "util/cli_logger.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s extract|copy CACHED_FILE MOUNT_POINT\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string mode = argv[1];
    const fs::path cached = argv[2];
    const fs::path mount_point = argv[3];
    hotspot::ContentRecord record;
    record.name = cached.filename().string();
    hotspot::CLILogger logger(std::cerr);  // stdout carries the figures
    try {
        const auto start = std::chrono::steady_clock::now();
        if (mode == "extract") {
            hotspot::extract_and_move(record, cached.parent_path(), mount_point,
                                      mount_point / "placed", &logger);
        } else {
            hotspot::copy(record, cached.parent_path(), mount_point / "placed.bin", &logger);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("seconds=%.6f\npeak_rss_kib=%ld\n", took.count(), usage.ru_maxrss);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
