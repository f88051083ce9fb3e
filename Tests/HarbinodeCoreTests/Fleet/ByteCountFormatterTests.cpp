/*
 * Checks the text that ByteCountFormatter::string gives for signed 64-bit byte counts, up to both
 * ends of the range.
 */
#include "HarbinodeCore/Fleet/ByteCountFormatter.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace harbinode {
namespace {

TEST(ByteCountFormatter, DecimalUnitsCutNotRounded) {
    // Units step by 1000 and surplus digits are dropped, so 999'999'999 stays "999.9 MB". KB shows
    // no decimals, MB one and GB upwards two, with trailing zeros removed: 1'050'000 gives "1 MB"
    // but 1'050'000'000 gives "1.05 GB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'999, "1 KB"},
        {999'999, "999 KB"},
        {1'000'000, "1 MB"},
        {1'050'000, "1 MB"},
        {1'500'000, "1.5 MB"},
        {999'999'999, "999.9 MB"},
        {1'000'000'000, "1 GB"},
        {1'050'000'000, "1.05 GB"},
        {1'500'000'000, "1.5 GB"},
        {9'999'999'999, "9.99 GB"},
        {10'000'000'000, "10 GB"},
        {123'456'789'012, "123.45 GB"},
        {2'000'000'000'000, "2 TB"},
        {3'210'000'000'000'000, "3.21 PB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1, "-1 byte"},
        {-1'500'000, "-1.5 MB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(ByteCountFormatter::string(bytes), expected);
    }
}

}  // namespace
}  // namespace harbinode
