#include "host/card_model.hpp"

#include <fmt/format.h>

#include <fstream>

#include "util/platform.hpp"
#include "util/text.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return std::string(trim(line));
}

}  // namespace

std::string card_model(const fs::path& device) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(device, ec);
    if (ec) {
        return "";
    }
    if (fs::is_regular_file(resolved, ec)) {
        return "image file";
    }
    if (platform() != Platform::on_linux) {
        return "";
    }
    const fs::path block = fs::path("/sys/class/block") / resolved.filename();
    if (const std::string backing = first_line(block / "loop" / "backing_file"); !backing.empty()) {
        return fmt::format("loop device of {}", backing);
    }
    // USB readers and disks give a vendor and a model; an SD slot gives the
    // card's own name.
    std::string words;
    for (const char* field : {"vendor", "model", "name"}) {
        const std::string text = first_line(block / "device" / field);
        if (!text.empty()) {
            words += (words.empty() ? "" : " ") + text;
        }
    }
    return words;
}

std::string card_size_text(std::uint64_t bytes) {
    const auto value = static_cast<double>(bytes);
    if (bytes >= 1000ULL * 1000 * 1000) {
        return fmt::format("{:.1f} GB", value / 1e9);
    }
    if (bytes >= 1000ULL * 1000) {
        return fmt::format("{:.1f} MB", value / 1e6);
    }
    return fmt::format("{} bytes", bytes);
}

}  // namespace hotspot
