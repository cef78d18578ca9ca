// The flasher's plan of a write: which parts of an image it writes and
// which it zeroes, and what a probe's outcomes say of a card's capacity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "image_map.hpp"
#include "probe.hpp"

namespace hotspot::flasher {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

TEST(FlasherPlan, DataRangesGrowToWholeMebibytesAndHolesFillTheRest) {
    struct Case {
        const char* what;
        std::vector<Range> extents;
        std::uint64_t size;
        std::vector<Range> data;
        std::vector<Range> holes;
    };
    const std::vector<Case> cases = {
        {"no data at all: only the last partial MiB",
         {},
         8 * kMiB + 100,
         {{8 * kMiB, 8 * kMiB + 100}},
         {{0, 8 * kMiB}}},
        {"a whole image of holes", {}, 8 * kMiB, {}, {{0, 8 * kMiB}}},
        {"unaligned extents grow outward",
         {{kMiB + 10, 2 * kMiB + 1}},
         8 * kMiB,
         {{kMiB, 3 * kMiB}},
         {{0, kMiB}, {3 * kMiB, 8 * kMiB}}},
        {"extents in one MiB merge",
         {{10, 20}, {4096, 8192}, {kMiB - 1, kMiB}},
         4 * kMiB,
         {{0, kMiB}},
         {{kMiB, 4 * kMiB}}},
        {"touching after growth merge",
         {{0, kMiB + 1}, {2 * kMiB + 5, 3 * kMiB}},
         4 * kMiB,
         {{0, 3 * kMiB}},
         {{3 * kMiB, 4 * kMiB}}},
        {"data up to a partial end",
         {{5 * kMiB, 6 * kMiB + 7}},
         6 * kMiB + 7,
         {{5 * kMiB, 6 * kMiB + 7}},
         {{0, 5 * kMiB}}},
        {"an image under a MiB is all data", {}, 1000, {{0, 1000}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ImageMap map = map_from_extents(c.extents, c.size);
        EXPECT_EQ(map.data, c.data);
        EXPECT_EQ(map.holes, c.holes);
    }
}

// Evenly spaced by a power of two, so that a card wrapping at a multiple of
// the step sends a probed block onto another one.
TEST(FlasherPlan, ProbePositionsSpreadOverTheCardByAPowerOfTwo) {
    for (const std::uint64_t size :
         {std::uint64_t{8} << 30, (std::uint64_t{64} << 30) - 12345 * 512, 128 * kMiB}) {
        SCOPED_TRACE(size);
        const auto positions = probe_positions(size, 4096);
        ASSERT_GE(positions.size(), 64U);
        EXPECT_LE(positions.size(), 130U);
        EXPECT_EQ(positions.front(), 512 * 1024U);
        EXPECT_EQ(positions.back(), (size - 4096) / 4096 * 4096);
        const std::uint64_t step = positions[1] - positions[0];
        EXPECT_EQ(step & (step - 1), 0U) << step << " is not a power of two";
        for (std::size_t i = 1; i + 1 < positions.size(); ++i) {
            EXPECT_EQ(positions[i] - positions[i - 1], step);
        }
    }
    EXPECT_TRUE(probe_positions(512 * 1024, 4096).empty());
}

TEST(FlasherPlan, CapacityFoundIsTheLowestPositionThatIsNotTheCards) {
    using Kind = ProbeOutcome::Kind;
    struct Case {
        const char* what;
        std::vector<ProbeOutcome> outcomes;
        std::optional<std::uint64_t> found;
    };
    const std::vector<Case> cases = {
        {"all intact", {{10, Kind::intact, 0}, {20, Kind::intact, 0}}, std::nullopt},
        {"lost from 30 on", {{10, Kind::intact, 0}, {30, Kind::lost, 0}, {40, Kind::lost, 0}}, 30},
        // A wrap: the block written at 40 came back at 10; 40 is beyond.
        {"wrapped", {{10, Kind::moved, 40}, {20, Kind::intact, 0}, {40, Kind::intact, 0}}, 40},
        {"wrapped and lost", {{10, Kind::moved, 50}, {30, Kind::lost, 0}}, 30},
        // Wrapped twice: 40 and 70 both land on 10, 70 written last.
        {"wrapped twice",
         {{10, Kind::moved, 70},
          {40, Kind::moved, 70},
          {55, Kind::intact, 0},
          {70, Kind::intact, 0}},
         40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(capacity_found(c.outcomes), c.found);
    }
}

}  // namespace
}  // namespace hotspot::flasher
