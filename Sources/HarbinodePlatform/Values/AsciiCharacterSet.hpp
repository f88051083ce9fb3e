#pragma once
// Fixed ASCII rules (worker ids, host and user names, program paths) checked byte by byte. A regular
// expression would do, but the first one a process compiles builds the Unicode tables of the engine, which
// costs more than the whole request of a short-lived program.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace harbinode {

class AsciiCharacterSet {
public:
    // The members as inside a bracket expression: single characters and ranges such as "a-z"; a "-" first
    // or last stands for itself. Only ASCII belongs; a byte 0x80 or above is never a member.
    constexpr explicit AsciiCharacterSet(std::string_view members) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            const char first = members[i];
            if (i + 2 < members.size() && members[i + 1] == '-') {
                for (int c = first; c <= members[i + 2]; ++c) add(static_cast<char>(c));
                i += 2;
            } else {
                add(first);
            }
        }
    }

    constexpr bool contains(char c) const {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 128) return false;
        return ((byte < 64 ? low_ >> byte : high_ >> (byte - 64)) & 1u) != 0;
    }

    // Every byte of the text is a member; the empty text passes.
    constexpr bool containsAll(std::string_view text) const {
        for (char c : text) {
            if (!contains(c)) return false;
        }
        return true;
    }

private:
    constexpr void add(char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 128) return;
        if (byte < 64) low_ |= std::uint64_t{1} << byte;
        else high_ |= std::uint64_t{1} << (byte - 64);
    }

    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
};

// One character of `first`, then at most `maxRest` characters of `rest`: the whole text, nothing after it.
constexpr bool isAsciiName(std::string_view text, const AsciiCharacterSet& first, const AsciiCharacterSet& rest,
                           std::size_t maxRest) {
    return !text.empty() && text.size() - 1 <= maxRest && first.contains(text.front()) &&
           rest.containsAll(text.substr(1));
}

}  // namespace harbinode
