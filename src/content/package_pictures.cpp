/*
 * Takes the illustration out of a ZIM file and writes it as a PNG for the package's card.
 * write_zim_picture gets the bytes from zim_illustration and touches the disk only when there are
 * some. A ZIM without a usable picture is logged and reported as a plain "no", while a failed
 * write throws.
 */
#include "content/package_pictures.hpp"

#include <fmt/format.h>
#include <zim/archive.h>
#include <zim/item.h>

#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace hotspot {
namespace {

// The picture is served as image/png: anything else would show as a broken
// image instead of the generic picture.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Callers may pass no logger; the line is then dropped.
void log(Logger* logger, const std::string& text) {
    if (logger != nullptr) {
        logger->std(text);
    }
}

}  // namespace

std::optional<std::string> zim_illustration(const fs::path& zim, Logger* logger) {
    std::string data;
    // libzim reports a damaged or truncated file by any exception of its
    // own, some not derived from std::exception.
    try {
        const zim::Archive archive(zim.string());
        if (!archive.hasIllustration(ZIM_ILLUSTRATION_SIZE)) {
            log(logger, fmt::format("{} has no illustration: its card shows the generic picture",
                                    zim.filename().string()));
            return std::nullopt;
        }
        // Copied into a string declared outside the `try`, so the bytes outlive the archive.
        data = std::string(archive.getIllustrationItem(ZIM_ILLUSTRATION_SIZE).getData());
    } catch (const std::exception& e) {
        log(logger, fmt::format("Cannot read the illustration of {} ({}): its card shows the "
                                "generic picture",
                                zim.filename().string(), e.what()));
        return std::nullopt;
    } catch (...) {
        log(logger, fmt::format("Cannot read the illustration of {}: its card shows the generic "
                                "picture",
                                zim.filename().string()));
        return std::nullopt;
    }
    // Data shorter than the signature fails this test too, so an empty item is refused here.
    if (!data.starts_with(kPngSignature)) {
        log(logger, fmt::format("The illustration of {} is not a PNG: its card shows the generic "
                                "picture",
                                zim.filename().string()));
        return std::nullopt;
    }
    return data;
}

bool write_zim_picture(const fs::path& zim, const fs::path& folder, const std::string& name,
                       Logger* logger) {
    const std::optional<std::string> picture = zim_illustration(zim, logger);
    if (!picture) {
        return false;
    }
    // Made only once there is a picture, so that packages without one leave no empty folder.
    fs::create_directories(folder);
    const fs::path file = folder / (name + ".png");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(picture->data(), static_cast<std::streamsize>(picture->size()));
    out.close();
    // One test covers opening, writing and closing, since a stream that has failed stays failed.
    // It comes after `close` because buffered bytes may reach the disk only then, and a full disk
    // would show only there.
    if (!out) {
        throw fs::filesystem_error("cannot write file", file,
                                   std::make_error_code(std::errc::io_error));
    }
    log(logger,
        fmt::format("Wrote the illustration of {} to {}", zim.filename().string(), file.string()));
    return true;
}

}  // namespace hotspot
