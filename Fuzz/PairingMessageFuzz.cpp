// Arbitrary bytes as what a peer or an owner hands pairing: a message line from the relay (hello, offer,
// answer) and a typed code. What decodes must write and read back as the same message, and a decoded hello
// must give a check number or a key error, never anything else.
#include "JsonRoundTrip.hpp"
#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodeLink/PairingCheck.hpp"
#include "HarbinodeLink/PairingCode.hpp"
#include "HarbinodeLink/PairingHello.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

using namespace harbinode;

namespace {

const X25519PrivateKey& ownKey() {
    static const X25519PrivateKey key = X25519PrivateKey::fromRaw(Bytes(32, 0x5A));
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(data, data + size);
    try {
        const Json json = parseJson(text);
        expectJsonRoundTrip<PairingOffer>(json);
        expectJsonRoundTrip<PairingAnswer>(json);
        expectJsonRoundTrip<PairingHello>(json);
        try {
            const PairingHello peer = PairingHello::fromJson(json);
            const PairingHello own(RelayRole::worker, "build-box", "Build Box", ownKey().publicKey(), "ssh-ed25519 AAAA");
            const std::string number = PairingCheck::number(ownKey(), peer, own, PairingCode("K7P2QX9M"));
            if (number.size() != 6) std::abort();
        } catch (const JsonDecodeError&) {
        } catch (const CryptoError&) {
        }
    } catch (const JsonDecodeError&) {
    }
    try {
        const PairingCode code(text);
        if (PairingCode(code.description()) != code || code.rendezvousID().size() != 43) std::abort();
    } catch (const LinkError&) {
    }
    return 0;
}
