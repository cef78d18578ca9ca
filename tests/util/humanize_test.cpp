#include "util/humanize.hpp"

#include <gtest/gtest.h>

namespace hotspot {
namespace {

TEST(ParseSize, ReadsNumbersAndUnits) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"8GB", 8000000000},
        {"8 GB", 8000000000},
        {"8gb", 8000000000},
        {"8G", 8000000000},
        {"8 gigabytes", 8000000000},
        {"8GiB", 8589934592},
        {"8 gibibytes", 8589934592},
        {"1.5 GB", 1500000000},
        {"512", 512},
        {"512 bytes", 512},
        {"  2 MiB ", 2097152},
        {"1KB", 1000},
        {"1 KiB", 1024},
        {"2 TB", 2000000000000},
        {"-1 GB", -1000000000},
        {"0", 0},
        {"", std::nullopt},
        {"GB", std::nullopt},
        {"8 GBs", std::nullopt},
        {"eight", std::nullopt},
        {"1.2.3 GB", std::nullopt},
        {"8 XB", std::nullopt},
        {"9999999999 PB", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(parse_size(text), bytes) << '"' << text << '"';
    }
}

TEST(HumanReadableSize, WritesBinaryAndDecimalUnits) {
    const std::vector<std::tuple<double, bool, std::string>> cases = {
        {0, true, "0 bytes"},          {1, true, "1 byte"},
        {1023, true, "1023 bytes"},    {1024, true, "1 KiB"},
        {1536, true, "1.5 KiB"},       {8589934592, true, "8 GiB"},
        {1048575, true, "1 MiB"},  // 1023.999 KiB would not read well
        {32000000000, false, "32 GB"}, {15520000000, false, "15.52 GB"},
        {999, false, "999 bytes"},     {-2048, true, "-\u00A02 KiB"},
    };
    for (const auto& [size, binary, text] : cases) {
        EXPECT_EQ(human_readable_size(size, binary), text) << size;
    }
    EXPECT_EQ(human_readable_size("2 GiB"), "2 GiB");
    EXPECT_EQ(human_readable_size("not a size"), "NaN");
}

TEST(HumanReadableSize, WholeGigabytesReadBackToTheSameBytes) {
    for (std::int64_t gb = 1; gb <= 5000; gb += (gb < 300 ? 1 : 7)) {
        const std::int64_t bytes = gb * 1000000000;
        const std::string text = human_readable_size(static_cast<double>(bytes), false);
        ASSERT_EQ(parse_size(text), bytes) << text;
    }
}

TEST(HumanTimespan, WritesTheLargestUnits) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 seconds"},
        {1, "1 second"},
        {2.5, "2.5 seconds"},
        {60, "1 minute"},
        {61, "1 minute and 1 second"},
        {3725, "1 hour, 2 minutes and 5 seconds"},
        {90000, "1 day and 1 hour"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(human_timespan(seconds), text) << seconds;
    }
}

}  // namespace
}  // namespace hotspot
