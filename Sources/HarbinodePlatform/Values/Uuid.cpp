/*
 * Makes, reads, writes and hashes 16-byte identifiers. Random bytes get their version and variant
 * bits stamped, while parsing checks only length, hyphens and hexadecimal digits, so a text of any
 * version is read. Both string forms share one formatter and differ only in the digit table handed
 * to it.
 */
#include "HarbinodePlatform/Values/Uuid.hpp"

#include "HarbinodePlatform/Values/Crypto.hpp"

#include <cstring>

namespace harbinode {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string format(const Uuid& u, const char* digits) {
    // Filled in place: records of a hundred thousand entries write one of these each.
    char text[36];
    char* next = text;
    for (std::size_t i = 0; i < 16; ++i) {
        // The hyphens go before bytes 4, 6, 8 and 10, which gives 32 digits and 4 hyphens: exactly
        // the 36 characters of the buffer.
        if (i == 4 || i == 6 || i == 8 || i == 10) *next++ = '-';
        *next++ = digits[u.bytes[i] >> 4];
        *next++ = digits[u.bytes[i] & 0x0f];
    }
    return std::string(text, sizeof text);
}

}  // namespace

Uuid Uuid::random() {
    Bytes random = secureRandomBytes(16);
    Uuid u;
    std::memcpy(u.bytes.data(), random.data(), 16);
    // Only the high four bits change: 0xAB becomes 0x4B.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexDigit(text[i]);
        // Reading i + 1 stays in range: the groups between hyphens have even lengths, so the last
        // pair starts at 34.
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return u;
}

std::string Uuid::upperString() const { return format(*this, "0123456789ABCDEF"); }
std::string Uuid::lowerString() const { return format(*this, "0123456789abcdef"); }

}  // namespace harbinode

std::size_t std::hash<harbinode::Uuid>::operator()(const harbinode::Uuid& u) const noexcept {
    std::uint64_t a, b;
    // The halves are read in the machine's byte order, so the hash can differ between machines.
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    std::uint64_t h = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    return static_cast<std::size_t>(h);
}
