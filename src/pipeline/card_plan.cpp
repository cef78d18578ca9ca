/*
 * Works out the sizes, downloads and disk space of a build from a choice of content. plan_card
 * turns the choice into a collection, gets the size it needs, settles the image size, and derives
 * the emulator's size, the finished size and the card from that. The search for a default size
 * runs each standard card through check_image_size, the same rule that callers can apply to a size
 * of their own. The items are then compared with the cache folder to add up what remains to be
 * downloaded.
 */
#include "pipeline/card_plan.hpp"

#include <set>
#include <system_error>

#include "content/collection.hpp"
#include "content/content.hpp"
#include "util/files.hpp"
#include "util/settings.hpp"

namespace hotspot {
namespace fs = std::filesystem;

namespace {

CacheState cache_state(const ContentRecord& content, const fs::path& cache_folder) {
    // The size test first: it spares reading a file that cannot be the item.
    if (!content_is_cached(content, cache_folder)) {
        return CacheState::missing;
    }
    if (!content.checksum) {
        return CacheState::held;  // alien content: the build reuses any file of that name
    }
    // The size has already matched, so a failure with the checksum test switched on means that the
    // content differs.
    return content_is_cached(content, cache_folder, true) ? CacheState::held
                                                          : CacheState::mismatched;
}

// The build makes its folder; until then the free space is that of the
// nearest folder above it that exists.
std::optional<std::uint64_t> free_space_for(const fs::path& build_dir) {
    fs::path folder = build_dir;
    std::error_code ec;
    // Climbs one level at a time: with only /srv present, /srv/a/b ends at /srv. The loop stops at
    // the root, which has no relative part. A folder that cannot be examined counts as absent and
    // is passed over.
    while (!fs::exists(folder, ec) && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    try {
        return get_free_space_in_dir(folder);
    } catch (const std::exception&) {
        // Unknown free space does not stop the plan; the field just stays empty.
        return std::nullopt;
    }
}

struct ImageSize {
    std::uint64_t size;
    SizeSource source;
};

ImageSize choose_image_size(const CardPlanRequest& request, double required) {
    if (request.size) {
        // A size asked for is taken as it is, even when too small; the plan's fits() then tells
        // whether the content goes in.
        return {*request.size, SizeSource::given};
    }
    if (const auto size = default_image_size(required, request.shrink)) {
        return {*size, SizeSource::smallest_card};
    }
    // Content beyond every card: the largest, and the plan says it does not fit.
    return {STANDARD_CARD_SIZES.back(), SizeSource::none_fits};
}

}  // namespace

ImageSizeCheck check_image_size(std::uint64_t image_size, std::uint64_t physical_size,
                                double required_image_size) {
    ImageSizeCheck check;
    check.master_size = get_content("hotspot_master_image").expanded_size;
    // Both tests are strict, so an exact match passes. With a master of 5 GB, an image of 8 GB, a
    // finished image of 6 GB and content needing 7 GB, the first test passes and the second
    // reports short_of_content.
    if (static_cast<double>(image_size) < check.master_size) {
        check.fault = ImageSizeFault::under_master;
    } else if (static_cast<double>(physical_size) < required_image_size) {
        check.fault = ImageSizeFault::short_of_content;
    }
    return check;
}

std::optional<std::uint64_t> default_image_size(double required_image_size, bool shrink) {
    // Returns the first card that passes, which is the smallest only because the list is in
    // ascending order. The finished size is worked out anew for each card, as it depends on the
    // card's size.
    for (const std::uint64_t card : STANDARD_CARD_SIZES) {
        if (check_image_size(card, physical_image_size(required_image_size, card, shrink),
                             required_image_size)
                .ok()) {
            return card;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> smallest_card_for(double image_size) {
    for (const std::uint64_t card : STANDARD_CARD_SIZES) {
        // Compares with the usable size, not the nominal one, so an image just under a card's
        // nominal size may need the next card.
        if (static_cast<double>(get_hardware_adjusted_image_size(card)) >= image_size) {
            return card;
        }
    }
    return std::nullopt;
}

CardPlan plan_card(const CardPlanRequest& request, Logger* logger) {
    CardPlan plan;
    const Collection collection = get_collection(request.content);
    plan.required_image_size = get_required_image_size(collection, logger);
    const ImageSize size = choose_image_size(request, plan.required_image_size);
    plan.image_size = size.size;
    plan.size_source = size.source;
    plan.qemu_size = get_qemu_adjusted_image_size(plan.image_size);
    plan.physical_size =
        physical_image_size(plan.required_image_size, plan.image_size, request.shrink);
    // When the content does not fit, the finished image can be smaller than the content needs.
    // Taking the larger of the two avoids naming a card that could not hold the content.
    plan.card = smallest_card_for(
        std::max(static_cast<double>(plan.physical_size), plan.required_image_size));

    // Made absolute so that the search for free space can climb to the root; a relative path would
    // run out at an empty one.
    plan.build_dir = fs::absolute(request.build_dir);
    // Not get_cache(): a plan makes no folder.
    const fs::path cache_folder = plan.build_dir / settings().cache_folder_name;
    std::vector<std::pair<std::string, ContentRecord>> items = {
        {"base image", get_content("hotspot_master_image")}};
    for (const auto& category : collection) {
        for (auto& record : category.contents(category.args, logger)) {
            items.emplace_back(category.label, std::move(record));
        }
    }
    // An item chosen twice is downloaded once: the second finds the first's file.
    std::set<std::string> counted;
    for (const auto& [category, record] : items) {
        const CacheState state = cache_state(record, cache_folder);
        plan.contents.push_back({category, record.name, record.archive_size, state});
        // The name is entered only for an item that is not held, and insert() reports whether it
        // is new. Two missing items of the same name and 300 bytes are both listed in the contents
        // but add 300, not 600, to the download. A mismatched file counts in full.
        if (state != CacheState::held && counted.insert(record.name).second) {
            plan.download_size += static_cast<double>(record.archive_size);
        }
    }
    plan.building_space = get_required_building_space(collection, cache_folder, logger,
                                                      static_cast<double>(plan.qemu_size));
    plan.free_space = free_space_for(plan.build_dir);
    return plan;
}

}  // namespace hotspot
