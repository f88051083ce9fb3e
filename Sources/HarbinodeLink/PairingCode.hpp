#pragma once
// The short code one side shows and the owner types on the other. From the code alone both sides derive the
// same relay rendezvous, and the code salts the check number the owner compares on both screens.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace harbinode {

// Put in front of a code wherever it is hashed (rendezvous and check-number salt). Every party that pairs
// with the system, phones included, uses exactly these 12 ASCII characters.
inline constexpr std::string_view kPairingDomainPrefix = "HBN-PAIR-v1:";
static_assert(kPairingDomainPrefix.size() == 12);

class PairingCode {
public:
    // Upper-case letters without I and O, then digits without 0 and 1: 32 characters, 5 bits each.
    static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    static constexpr std::size_t kLength = 8;

    // What the owner typed: upper-cased with the full, locale-independent Unicode mapping, then every white
    // space character (line breaks included) and every "-" removed; exactly 8 alphabet characters must
    // remain. Throws LinkError::invalidInput.
    explicit PairingCode(std::string_view typed);

    // A fresh code from the secure random source: each character takes the top 5 bits of 64 random bits,
    // so no character is more likely than another. Throws CryptoError when the random source fails.
    static PairingCode random();

    const std::string& value() const { return value_; }
    // "ABCD-EFGH": the display form, and the code's text form wherever a code becomes text.
    std::string description() const;

    // The UTF-8 bytes of the domain prefix followed by the value (20 bytes).
    Bytes domainSeparatedBytes() const;
    // SHA-256 of the domain-separated bytes in unpadded base64url: 43 characters.
    std::string rendezvousID() const;
    // The relay rendezvous of this code at the relay host (port 8443 unless given).
    RelayPairing rendezvous(const std::string& relayHost, std::uint16_t port = kRelayPort) const;

    bool operator==(const PairingCode&) const = default;

private:
    PairingCode() = default;
    std::string value_;
};

}  // namespace harbinode
