#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"

namespace harbinode {

TmuxCommandEnvelope TmuxStdioWorker::decodeRequest(const Bytes& input) const {
    auto envelope = frame_.decode<TmuxCommandEnvelope>(input);
    if (envelope.targetMacID != expectedTargetNodeID_) {
        throw SSHCapabilityTransportError(SSHCapabilityTransportError::Kind::mismatchedTarget);
    }
    return envelope;
}

Bytes TmuxStdioWorker::process(const Bytes& input) const {
    TmuxCommandEnvelope envelope = decodeRequest(input);
    TmuxCommandAcknowledgement acknowledgement = executor_.execute(envelope);
    return frame_.encode(acknowledgement);
}

}  // namespace harbinode
