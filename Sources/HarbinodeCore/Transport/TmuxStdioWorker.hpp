#pragma once
// The worker's side of one stdio tmux exchange: request frame in, acknowledgement frame out.
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityFrame.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class TmuxStdioWorker {
public:
    TmuxStdioWorker(std::string expectedTargetNodeID, TmuxEnvelopeExecutor executor,
                    std::size_t maximumPayloadBytes = kSSHFrameMaximumPayloadBytes)
        : executor_(std::move(executor)), frame_(maximumPayloadBytes), expectedTargetNodeID_(std::move(expectedTargetNodeID)) {}

    const SSHCapabilityFrame& frame() const { return frame_; }
    const std::string& expectedTargetNodeID() const { return expectedTargetNodeID_; }

    // The envelope of exactly one frame addressed to this worker. Frame and JSON errors pass through;
    // another target Mac id (compared exactly) is mismatchedTarget. Nothing is executed.
    TmuxCommandEnvelope decodeRequest(const Bytes& input) const;
    // decodeRequest, then the executor, then the acknowledgement as one frame (payloadTooLarge when it
    // does not fit, although the command has run). Writes nothing itself.
    Bytes process(const Bytes& input) const;

private:
    TmuxEnvelopeExecutor executor_;
    SSHCapabilityFrame frame_;
    std::string expectedTargetNodeID_;
};

}  // namespace harbinode
