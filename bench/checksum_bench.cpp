// Prints get_checksum's throughput on one file (best of several runs) and the
// process's peak resident memory, as key=value pairs for checksum.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/files.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const int runs = argc == 3 ? std::atoi(argv[2]) : 3;
    const auto bytes = std::filesystem::file_size(file);
    double best = 0;
    std::string digest;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        digest = hotspot::get_checksum(file);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (best == 0 || took.count() < best) {
            best = took.count();
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    std::printf("sha256=%s\nbytes=%ju\nseconds=%.6f\nbytes_per_second=%.0f\npeak_rss_kib=%ld\n",
                digest.c_str(), static_cast<std::uintmax_t>(bytes), best,
                static_cast<double>(bytes) / best, usage.ru_maxrss);
    return 0;
}
