#pragma once
// The worker's side of one stdio tmux exchange: request frame in, acknowledgement frame out. Also the two
// small lookups with which the agent finds its own Mac id and its configured tmux.
#include "HarbinodeCore/Tmux/TmuxEnvelopeExecutor.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"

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

namespace WorkerRuntimeIdentity {
// A set environment value (an empty one included) decides alone and is not trimmed; otherwise the file's
// text, trimmed. The result must match ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$. Never fails.
std::optional<std::string> load(const std::optional<std::string>& environmentValue, const std::string& filePath);
}  // namespace WorkerRuntimeIdentity

namespace WorkerToolConfiguration {
// The trimmed absolute path in the file when its last component is `expectedName` and it names a file this
// user may execute. Never fails.
std::optional<std::string> executableURL(const std::string& filePath, std::string_view expectedName);
}  // namespace WorkerToolConfiguration

}  // namespace harbinode
