/*
 * Turns a finished card plan into the text the console shows, and supplies the column alignment
 * that the catalog listing uses as well. card_plan_text gathers rows of strings from the small
 * helpers, which put a size, a cache state or a shortage of space into words, and hands them block
 * by block to aligned, which measures and pads the columns. The sizes come ready in the plan; only
 * rounding and one comparison of free space happen here. The functions share no state and return
 * strings, so printing is left to the caller.
 */
#include "console/card_plan_text.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fmt/format.h"
#include "util/humanize.hpp"
#include "util/rules.hpp"

namespace hotspot {

namespace {

using Row = std::vector<std::string>;

}  // namespace

namespace {

// Characters, not bytes: a catalog's names are UTF-8 ("Wikipédia").
std::size_t width(const std::string& cell) {
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so counting the
    // others counts characters: "Wikipédia" has 10 bytes and gives 9.
    return static_cast<std::size_t>(std::count_if(cell.begin(), cell.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

// Goes over the rows twice, because no cell can be padded before the widest one of its column is
// known.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length: the list grows to the longest row seen, and a new column
        // starts at width 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], width(row[i]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += " " + row[i];
            if (i + 1 < row.size()) {
                // The subtraction cannot wrap below zero, as widths[i] is the maximum over this
                // column. A cell of 5 in a column of 8 gets 4 blanks here, and the blank put
                // before the next cell makes the gap after the widest cell two.
                line += std::string(widths[i] - width(row[i]) + 1, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

namespace {

// Rounded to two decimals of its unit: whole byte counts would otherwise be
// shown exactly ("808.323784 MB"), which a plan has no use for.
std::string decimal(double size) {
    double unit = 1;
    // Stops at the largest power of 1000 not above the size, at most 1e18; below 1000 bytes the
    // unit stays 1.
    while (size >= unit * 1000 && unit < 1e18) {
        unit *= 1000;
    }
    // A hundredth of the unit, or one byte for small sizes. For 808323784 the unit is 1e6 and the
    // step 1e4: 80832.3784 steps round to 80832, which gives 808320000 bytes.
    const double step = unit >= 1000 ? unit / 100 : 1;
    return human_readable_size(std::round(size / step) * step, false);
}

// The words in brackets let a reader tell a size that was asked for from one worked out from the
// content. With none_fits the size is just the largest there is, not one that holds the content.
std::string image_size_text(const CardPlan& plan) {
    std::string text = decimal(static_cast<double>(plan.image_size));
    switch (plan.size_source) {
        case SizeSource::given:
            return text + " (chosen)";
        case SizeSource::smallest_card:
            return text + " (the smallest card size that holds the master image and the content)";
        case SizeSource::none_fits:
            return text + " (the largest card size; no standard card takes the content)";
    }
    return text;
}

// Takes the last entry of STANDARD_CARD_SIZES as the largest, so that list must stay in rising
// order.
std::string card_text(const CardPlan& plan) {
    if (!plan.card) {
        return fmt::format("none: the largest standard card, {}, holds {}",
                           decimal(static_cast<double>(STANDARD_CARD_SIZES.back())),
                           decimal(static_cast<double>(
                               get_hardware_adjusted_image_size(STANDARD_CARD_SIZES.back()))));
    }
    return fmt::format("{} (holds {})", decimal(static_cast<double>(*plan.card)),
                       decimal(static_cast<double>(get_hardware_adjusted_image_size(*plan.card))));
}

std::string cache_text(CacheState state) {
    switch (state) {
        case CacheState::missing:
            return "no: to download";
        case CacheState::held:
            return "yes";
        case CacheState::mismatched:
            return "checksum differs: to download again";
    }
    return "";
}

std::string space_text(const CardPlan& plan) {
    const std::string needed = human_readable_size(plan.building_space) + " needed";
    if (!plan.free_space) {
        return needed + ", free space unknown";
    }
    // An exact fit counts as enough, the same limit at which check_and_build lets a build go on.
    const bool enough = static_cast<double>(*plan.free_space) >= plan.building_space;
    return fmt::format("{}, {} free: {}", needed,
                       human_readable_size(static_cast<double>(*plan.free_space)),
                       enough ? "enough" : "not enough");
}

}  // namespace

std::string card_plan_text(const CardPlan& plan,
                           const std::vector<std::pair<std::string, std::string>>& choices,
                           const std::vector<Missing>& missing) {
    std::string text =
        fmt::format("Plan of a build in {} (nothing was downloaded, made or started)\n\n",
                    plan.build_dir.string());
    if (!choices.empty()) {
        std::vector<Row> rows;
        rows.reserve(choices.size());
        for (const auto& [name, value] : choices) {
            rows.push_back({name, value});
        }
        text += aligned(rows) + "\n";
    }
    // Each block is aligned by a call of its own, so a long file name in the contents table does
    // not widen these columns.
    text += aligned({
        // Rounded to whole bytes: the rest is noise of the margins' factors.
        {"Required image size", decimal(std::round(plan.required_image_size))},
        {"Image size", image_size_text(plan)},
        {"Finished image", decimal(static_cast<double>(plan.physical_size))},
        {"Smallest card", card_text(plan)},
    });
    // The headings are an ordinary row and count towards the widths; a plan without contents shows
    // them alone.
    std::vector<Row> contents = {{"Content", "File", "Size", "In the cache"}};
    for (const auto& item : plan.contents) {
        contents.push_back({item.category, item.name,
                            decimal(static_cast<double>(item.archive_size)),
                            cache_text(item.cache)});
    }
    text += "\n" + aligned(contents) + "\n";
    text += aligned({
        {"To download", decimal(plan.download_size)},
        {"Building space", space_text(plan)},
    });
    if (missing.empty()) {
        return text + "\nThis machine has what the build needs.\n";
    }
    text += "\nMissing on this machine, to get before the build:\n";
    for (const auto& item : missing) {
        text += fmt::format("  - {}: {}.\n", item.what, item.how);
    }
    return text;
}

}  // namespace hotspot
