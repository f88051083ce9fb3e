#pragma once
// The three subcommands that send owner-approved tmux envelopes to a worker: over HTTP
// (tmux-envelope), over SSH (tmux-ssh-envelope), and the four-step shell canary over HTTP.
#include "harbinode/CommandLineTool.hpp"

#include <string>

namespace harbinode {

inline constexpr double kEnvelopeApprovalLifetime = 300;

void runTmuxEnvelope(CommandLine& line);
void runTmuxSSHEnvelope(CommandLine& line);
void runTmuxCanary(CommandLine& line);

// An "approved" envelope carrying a fresh one-use approval of the command's request, signed by the
// signer; the idempotency key is the prefix and a new upper-case UUID.
TmuxCommandEnvelope makeApprovedEnvelope(const TmuxCommand& command, const CapabilityRequest& request,
                                         const std::string& sourceMacID, const std::string& targetMacID,
                                         const CapabilityApprovalSigner& signer, const std::string& keyPrefix,
                                         const Clock& clock);

}  // namespace harbinode
