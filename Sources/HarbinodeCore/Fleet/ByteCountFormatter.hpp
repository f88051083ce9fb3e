#pragma once
// Byte counts for people, the same in every locale.
//
// Rules:
// - Decimal units: 1 KB = 1,000 bytes, 1 MB = 1,000 KB, then GB, TB, PB, EB.
// - Below 1,000 the count is written whole: "0 bytes", "1 byte", "999 bytes".
// - Otherwise the largest unit that keeps the number at 1 or more is used, with at most 0 fraction digits
//   for KB, 1 for MB and 2 for GB and larger units; trailing zeros and a bare "." are dropped.
// - Digits beyond those are cut off, never rounded up, so "only 9.99 GB free" is never shown as 10 GB.
// - The decimal point is always ".", with no grouping; a negative count gets a leading "-".
// Examples: 1,500 "1 KB"; 1,500,000 "1.5 MB"; 9,999,999,999 "9.99 GB"; 10,000,000,000 "10 GB".
#include <cstdint>
#include <string>

namespace harbinode {

class ByteCountFormatter {
public:
    static std::string string(std::int64_t byteCount);
};

}  // namespace harbinode
