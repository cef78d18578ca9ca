#pragma once

// What a build would need for a choice of content, worked out without
// building anything: the image size, the card that takes the image, what is
// still to be downloaded and the room the build folder must have. Nothing is
// created, downloaded or started; only the catalogs are read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/content_choice.hpp"
#include "util/logger.hpp"
#include "util/rules.hpp"

namespace hotspot {

// The card sizes sold, nominal bytes, smallest first.
inline constexpr std::array<std::uint64_t, 7> STANDARD_CARD_SIZES = {
    4 * ONE_GB, 8 * ONE_GB, 16 * ONE_GB, 32 * ONE_GB, 64 * ONE_GB, 128 * ONE_GB, 256 * ONE_GB};

// The smallest standard card whose usable size (the hardware-adjusted one)
// takes an image of `image_size` bytes; nothing when none does.
std::optional<std::uint64_t> smallest_card_for(double image_size);

// How the build would find an item's file in the cache folder.
enum class CacheState {
    missing,     // downloaded by the build
    held,        // reused: right size and, when the item has one, right checksum
    mismatched,  // a file of the right size whose checksum differs: downloaded again
};

struct PlannedContent {
    std::string category;  // the collection's label; "base image" for the master image
    std::string name;      // the file name in the cache folder
    std::int64_t archive_size = 0;
    CacheState cache = CacheState::missing;
};

// What is wrong with an image size, by the rule every front end checks
// before a build: the image holds the master image whole, and the finished
// image the content.
enum class ImageSizeFault {
    none,
    under_master,      // smaller than the master image (reported first)
    short_of_content,  // the finished image cannot take the content
};

struct ImageSizeCheck {
    ImageSizeFault fault = ImageSizeFault::none;
    double master_size = 0;  // the master image's size, the least an image holds

    bool ok() const { return fault == ImageSizeFault::none; }
};

// Checks an image of `image_size` bytes whose finished image is
// `physical_size` bytes against the master image and `required_image_size`
// bytes of content (0 when only the master image is to be checked).
ImageSizeCheck check_image_size(std::uint64_t image_size, std::uint64_t physical_size,
                                double required_image_size);

// The image size a build is given when none is asked for: the smallest
// standard card size that holds the master image and an image of
// `required_image_size` bytes (after shrinking, with `shrink`); nothing when
// no standard card does.
std::optional<std::uint64_t> default_image_size(double required_image_size, bool shrink);

// Where the image size of a plan comes from.
enum class SizeSource {
    given,          // asked for (the console's --size, the window's size)
    smallest_card,  // none asked for: default_image_size
    none_fits,      // none asked for, and no standard card takes the content
};

struct CardPlanRequest {
    ContentChoice content;
    std::filesystem::path build_dir;
    std::optional<std::uint64_t> size;  // the image size asked for, if any
    bool shrink = true;
};

struct CardPlan {
    double required_image_size = 0;  // what the content needs
    std::uint64_t image_size = 0;    // the size the build is given
    SizeSource size_source = SizeSource::given;
    std::uint64_t qemu_size = 0;      // the emulator's image file
    std::uint64_t physical_size = 0;  // the finished image
    // The smallest standard card that takes the finished image.
    std::optional<std::uint64_t> card;
    std::vector<PlannedContent> contents;  // the base image first, then the collection's order
    double download_size = 0;              // what is still to be downloaded
    double building_space = 0;             // what the build checks against the free space
    std::filesystem::path build_dir;       // absolute
    // Free bytes where the build folder is (or would be made); nothing when
    // they cannot be read.
    std::optional<std::uint64_t> free_space;

    bool fits() const { return static_cast<double>(physical_size) >= required_image_size; }
};

// Plans a build of `request`: the catalogs' download, if they are not loaded
// yet, and any HEAD request for remote EduPi resources are reported to
// `logger`. A missing local EduPi resources file raises
// std::filesystem::filesystem_error with its path, as the build's checks do.
// Cached files with a checksum are read whole to check it, as the build does
// before reusing them.
CardPlan plan_card(const CardPlanRequest& request, Logger* logger);

}  // namespace hotspot
