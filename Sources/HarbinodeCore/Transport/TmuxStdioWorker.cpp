/*
 * Turns one request frame into one acknowledgement frame: decode, check the addressee, execute,
 * encode, with a single frame codec and thus a single payload limit for both directions.
 */
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

TmuxCommandEnvelope TmuxStdioWorker::decodeRequest(const Bytes& input) const {
    auto envelope = frame_.decode<TmuxCommandEnvelope>(input);
    // This check comes before the envelope is returned, so in process() a request for another
    // worker throws before the executor is reached.
    if (envelope.targetMacID != expectedTargetNodeID_) {
        throw SSHCapabilityTransportError(
            SSHCapabilityTransportError::Kind::mismatchedTarget,
            "The request is addressed to " + visibleControlCharacters(envelope.targetMacID) + ", not to this worker (" +
                expectedTargetNodeID_ + "), so it was not run.");
    }
    return envelope;
}

Bytes TmuxStdioWorker::process(const Bytes& input) const {
    TmuxCommandEnvelope envelope = decodeRequest(input);
    TmuxCommandAcknowledgement acknowledgement = executor_.execute(envelope);
    return frame_.encode(acknowledgement);
}

}  // namespace harbinode
