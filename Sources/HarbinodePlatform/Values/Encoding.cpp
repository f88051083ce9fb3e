/*
 * Converts bytes to base64 and lower-case hex, and base64 back to bytes. The encoder and decoder
 * both work on 24-bit groups, three bytes against four characters. The decoder accepts only the
 * one spelling that the encoder would produce, so a given byte sequence has a single valid text.
 */
#include "HarbinodePlatform/Values/Encoding.hpp"

namespace harbinode {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet, '=' included; the decoder handles padding
// before it calls this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64Encode(const Bytes& data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The bytes 77, 97, 110 (\"Man\") split into 19, 22, 5, 46, giving \"TWFu\".
        const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One or two bytes may be left; the missing low bits are written as zero, which the decoder
    // insists on.
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    // Written through a pointer into room made first: stores decode a signature and a key for every receipt.
    Bytes out(text.size() / 4 * 3);
    std::uint8_t* next = out.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and nothing after it.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                v[k] = 0;
                continue;
            }
            // Rejects a character after padding, as in \"TQ=A\".
            if (padding > 0) return std::nullopt;
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const std::uint32_t bits = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                                   std::uint32_t(v[3]);
        *next++ = static_cast<std::uint8_t>(bits >> 16);
        if (padding == 2) {
            // \"TQ==\" gives 0x4D0000 and is accepted as one byte, 0x4D. \"TR==\" gives 0x4D1000
            // and is refused, since it would decode to the same byte.
            if ((bits & 0xffff) != 0) return std::nullopt;  // unused bits must be zero
        } else if (padding == 1) {
            if ((bits & 0xff) != 0) return std::nullopt;
            *next++ = static_cast<std::uint8_t>(bits >> 8);
        } else {
            *next++ = static_cast<std::uint8_t>(bits >> 8);
            *next++ = static_cast<std::uint8_t>(bits);
        }
    }
    // The buffer was sized as if there were no padding, so the one or two bytes not written are
    // cut off here.
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
}

// Writes two digits for each byte, high half first, so 0x0A becomes \"0a\" with its leading zero.
std::string hexLower(const Bytes& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

}  // namespace harbinode
