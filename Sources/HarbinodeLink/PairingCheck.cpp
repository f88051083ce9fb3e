/*
 * Computes the check number shown on both screens. The two sides reach the same digits because
 * each feeds the same shared secret, hello order and code into the derivation.
 */
#include "HarbinodeLink/PairingCheck.hpp"

#include <cstdio>

namespace harbinode {

std::string PairingCheck::transcript(const PairingHello& coordinator, const PairingHello& worker) {
    return coordinator.canonicalForm() + worker.canonicalForm();
}

std::string PairingCheck::number(const X25519PrivateKey& myKey, const PairingHello& coordinator,
                                 const PairingHello& worker, const PairingCode& code) {
    const Bytes& peerKey = myKey.publicKey() == coordinator.agreementKey ? worker.agreementKey : coordinator.agreementKey;
    const Bytes secret = myKey.sharedSecret(peerKey);
    const Bytes info = sha256(transcript(coordinator, worker));
    const Bytes derived = hkdfSha256(secret, code.domainSeparatedBytes(), info, 4);
    std::uint32_t value = 0;
    for (std::uint8_t byte : derived) value = (value << 8) | byte;
    char digits[8];
    // The padding keeps leading zeros: derived bytes 00 0F 42 41 make 1000001, the modulo leaves
    // 1, and the owner sees 000001.
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(value % 1000000));
    return digits;
}

}  // namespace harbinode
