/*
 * Writes a byte count as short text by choosing a decimal unit and producing the fraction digits
 * with integer division. No floating point is involved, so digits are cut off exactly and never
 * rounded.
 */
#include "HarbinodeCore/Fleet/ByteCountFormatter.hpp"

#include <array>

namespace harbinode {

namespace {

struct Unit {
    const char* name;
    std::uint64_t size;
    int fractionDigits;
};

constexpr std::array<Unit, 6> kUnits{{
    {"KB", 1'000ULL, 0},
    {"MB", 1'000'000ULL, 1},
    {"GB", 1'000'000'000ULL, 2},
    {"TB", 1'000'000'000'000ULL, 2},
    {"PB", 1'000'000'000'000'000ULL, 2},
    {"EB", 1'000'000'000'000'000'000ULL, 2},
}};

}  // namespace

std::string ByteCountFormatter::string(std::int64_t byteCount) {
    // The magnitude in unsigned arithmetic, so the most negative count has one too.
    const bool negative = byteCount < 0;
    // Adding 1 before negating keeps the most negative count in range: it becomes 2^63 - 1, and
    // the final 1 is added unsigned. That count is written as "-9.22 EB".
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-(byteCount + 1)) + 1 : static_cast<std::uint64_t>(byteCount);
    const std::string sign = negative ? "-" : "";

    if (magnitude < kUnits.front().size) {
        return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    }
    const Unit* unit = &kUnits.front();
    // Relies on the table being in ascending order, since the last unit that fits wins.
    for (const Unit& candidate : kUnits) {
        if (magnitude >= candidate.size) unit = &candidate;
    }
    std::string text = sign + std::to_string(magnitude / unit->size);
    if (unit->fractionDigits > 0) {
        // Each pass yields one digit. For 10,050,000,000 the rest is 50,000,000: a step of
        // 100,000,000 gives 0, then 10,000,000 gives 5, so the text is "10.05 GB".
        std::uint64_t step = unit->size;
        std::string fraction;
        std::uint64_t rest = magnitude % unit->size;
        for (int digit = 0; digit < unit->fractionDigits; ++digit) {
            step /= 10;
            fraction += static_cast<char>('0' + rest / step);
            rest %= step;
        }
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
    }
    return text + " " + unit->name;
}

}  // namespace harbinode
