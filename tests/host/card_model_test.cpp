/*
 * Checks the two texts that describe a card: what kind of device it is, and how large.
 */
#include "host/card_model.hpp"

#include <gtest/gtest.h>

#include "support/card_fixtures.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot {
namespace {

namespace fs = std::filesystem;

TEST(CardModel, NamesWhatTheHostKnowsOfTheDevice) {
    testing::ScratchFolder scratch;
    const std::string file = scratch.write("card.img", "x");
    EXPECT_EQ(card_model(file), "image file");
    EXPECT_EQ(card_model(scratch / "gone"), "");
    // The checks above need no root, so they count even where the rest is skipped.
    if (!testing::running_as_root()) {
        GTEST_SKIP() << "loop devices need root";
    }
    testing::make_sparse_file(file, 8 << 20);
    const testing::LoopDevice loop(file);
    EXPECT_EQ(card_model(loop.path()), "loop device of " + fs::canonical(file).string());
}

TEST(CardModel, SizesReadAsCardsAreSold) {
    // Units are decimal, with one digit after the point: 67108864 / 1000000 gives 67.1 MB, not 64.
    // Below a thousand the bytes are given as they are.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {512, "512 bytes"},
        {67108864, "67.1 MB"},
        {15931539456ULL, "15.9 GB"},
        {256ULL * 1000 * 1000 * 1000, "256.0 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(card_size_text(bytes), text) << bytes;
    }
}

}  // namespace
}  // namespace hotspot
