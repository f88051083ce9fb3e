#pragma once
// The 6-digit number the owner compares on both screens: an X25519 agreement bound to both hellos and the
// code, so a third party between the two sides at the relay shows up as differing numbers.
#include "HarbinodeLink/PairingCode.hpp"
#include "HarbinodeLink/PairingHello.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <string>

namespace harbinode {

class PairingCheck {
public:
    // `myKey` is this side's agreement key; the two hellos go in their places whichever side this is. The
    // peer key is the worker's when this side's public key is the coordinator's agreementKey, else the
    // coordinator's. HKDF-SHA256 of the shared secret, salted with the code's domain-separated bytes, with
    // the SHA-256 of both canonical hellos (coordinator's first) as info, gives 4 bytes; big-endian, modulo
    // 1000000, in six digits. Throws CryptoError for a peer key that is not a usable 32-byte X25519 key.
    static std::string number(const X25519PrivateKey& myKey, const PairingHello& coordinator,
                              const PairingHello& worker, const PairingCode& code);

    // The transcript: both canonical hellos joined, coordinator's first.
    static std::string transcript(const PairingHello& coordinator, const PairingHello& worker);
};

}  // namespace harbinode
