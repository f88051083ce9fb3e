/*
 * Parses or draws a pairing code and derives the relay rendezvous from it. Typed and random codes
 * both end with exactly eight alphabet characters in value_, which description() and the hashed
 * bytes rely on. The hash depends on nothing but the prefix and the value, so two sides holding
 * the same code arrive at the same rendezvous id.
 */
#include "HarbinodeLink/PairingCode.hpp"

#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

PairingCode::PairingCode(std::string_view typed) {
    for (char32_t c : unicodeScalars(uppercased(typed))) {
        if (c == U'-' || isWhitespaceOrNewline(c)) continue;
        // The range test must come first: the cast keeps only the low byte, so U+0141 would
        // otherwise pass as the letter A.
        if (c >= 0x80 || kAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
            throw LinkError::invalidInput(kInvalidPairingCode);
        }
        if (value_.size() == kLength) throw LinkError::invalidInput(kInvalidPairingCode);
        value_.push_back(static_cast<char>(c));
    }
    if (value_.size() != kLength) throw LinkError::invalidInput(kInvalidPairingCode);
}

PairingCode PairingCode::random() {
    PairingCode code;
    for (std::size_t i = 0; i < kLength; ++i) {
        const Bytes draw = secureRandomBytes(8);
        std::uint64_t bits = 0;
        // The first byte drawn ends up on top, so a draw starting with 0xFF gives index 31, the
        // character 9.
        for (std::uint8_t byte : draw) bits = (bits << 8) | byte;
        // 32 characters: the top five bits index the alphabet without bias.
        code.value_.push_back(kAlphabet[static_cast<std::size_t>(bits >> 59)]);
    }
    return code;
}

std::string PairingCode::description() const { return value_.substr(0, 4) + "-" + value_.substr(4); }

Bytes PairingCode::domainSeparatedBytes() const {
    // One allocation of the final size: growing the prefix's vector in place trips GCC 12's bounds check.
    Bytes bytes(kPairingDomainPrefix.size() + value_.size());
    const auto next = std::copy(kPairingDomainPrefix.begin(), kPairingDomainPrefix.end(), bytes.begin());
    std::copy(value_.begin(), value_.end(), next);
    return bytes;
}

std::string PairingCode::rendezvousID() const { return unpaddedBase64URL(sha256(domainSeparatedBytes())); }

RelayPairing PairingCode::rendezvous(const std::string& relayHost, std::uint16_t port) const {
    return RelayPairing(relayHost, port, rendezvousID());
}

}  // namespace harbinode
