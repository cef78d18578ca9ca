// Prints how long one catalog takes to load and validate (read the file,
// safe load, structure check, one drawn package checked), with the resident
// memory before and at the peak, as key=value pairs for catalog.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "content/catalog.hpp"

namespace {

// Current resident memory in KiB, from /proc/self/status ("VmRSS:  1234 kB").
long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CATALOG_FILE\n", argv[0]);
        return 2;
    }
    const long baseline_kib = resident_kib();
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(argv[1], std::ios::binary);
    const hotspot::CatalogDocument doc = hotspot::load_catalog(in);
    hotspot::check_catalog_structure(doc);
    const bool valid = hotspot::validate_catalog(doc);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    const YAML::Node& cdoc = doc;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in KiB on Linux.
    std::printf("packages=%zu\nvalid=%d\nseconds=%.6f\nbaseline_rss_kib=%ld\npeak_rss_kib=%ld\n",
                cdoc["all"].size(), valid ? 1 : 0, took.count(), baseline_kib, usage.ru_maxrss);
    return valid ? 0 : 1;
}
