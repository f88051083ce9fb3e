// Arbitrary bytes as a line from the phone link: a decision the phone sent, a snapshot, a stored phone. What
// decodes must write and read back as the same record, and checking a decoded decision gives an answer,
// never a crash, whatever its date.
#include "JsonRoundTrip.hpp"
#include "HarbinodeLink/PairedPhone.hpp"
#include "HarbinodeLink/PhoneDecision.hpp"
#include "HarbinodeLink/PhoneSnapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace harbinode;

namespace {

const Bytes& phoneKey() {
    static const Bytes key = Ed25519PrivateKey::fromRaw(Bytes(32, 0x42)).publicKey();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const Json json = parseJson(std::string(data, data + size));
        expectJsonRoundTrip<PhoneSnapshot>(json);
        expectJsonRoundTrip<PairedPhone>(json);
        expectJsonRoundTrip<PhoneDecision>(json);
        try {
            const PhoneDecision decision = PhoneDecision::fromJson(json);
            (void)decision.isValid(decision.approvalID(), phoneKey(), decision.decidedAt(), 120);
            (void)decision.isValid(decision.approvalID(), phoneKey(), 0, std::numeric_limits<double>::infinity());
            const Bytes text = PhoneDecision::message(decision.approvalID(), decision.approve(), decision.decidedAt());
            if (text.size() < PhoneDecision::kPrefix.size() + decision.approvalID().size() + 7) std::abort();
        } catch (const JsonDecodeError&) {
        }
    } catch (const JsonDecodeError&) {
    }
    return 0;
}
