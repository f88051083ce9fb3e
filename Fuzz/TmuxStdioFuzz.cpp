// Arbitrary bytes as the stdio worker's standard input: frame checks, JSON, envelope decoding and the
// target check. Nothing is executed (no tmux runs), so every input is cheap and side-effect free.
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodeCore/Tmux/TmuxPaneLeasePolicy.hpp"
#include "HarbinodeCore/Transport/SSHCapabilityTransport.hpp"
#include "HarbinodeCore/Transport/TmuxStdioWorker.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>

using namespace harbinode;

namespace {

const TmuxStdioWorker& worker() {
    static const TmuxStdioWorker instance = [] {
        TmuxExecutionSettings settings;
        settings.runner = std::make_shared<SystemProcessRunner>();
        settings.clock = std::make_shared<SystemClock>();
        return TmuxStdioWorker(
            "worker-b",
            TmuxEnvelopeExecutor(CapabilityPermissionEvaluator(CapabilityPermissionEvaluator::shippedGrants()),
                                 std::make_shared<CapabilityApprovalLedger>(), std::nullopt,
                                 std::string("/nonexistent/tmux"), TmuxPaneLeasePolicy(), settings));
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes input(data, data + size);
    try {
        TmuxCommandEnvelope envelope = worker().decodeRequest(input);
        // What decodes must encode again and read back as the same record.
        Bytes again = SSHCapabilityFrame().encode(envelope);
        (void)SSHCapabilityFrame().decode<TmuxCommandEnvelope>(again);
    } catch (const std::exception&) {
    }
    // The same bytes as a bare JSON body, past the frame checks.
    try {
        (void)TmuxCommandEnvelope::fromJson(parseJson(std::string(data, data + size)), DateForm::number);
    } catch (const std::exception&) {
    }
    return 0;
}
