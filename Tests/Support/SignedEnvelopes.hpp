#pragma once
// Envelopes as a coordinator sends them: approved, signed by the owner on a fresh ledger, 300 s valid.
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <string>

namespace harbinode::testing {

TmuxCommandEnvelope approvedEnvelope(const TmuxCommand& command, const std::string& sourceMacID,
                                     const std::string& targetMacID, const Ed25519PrivateKey& owner);
TmuxCommand paneCommand(const std::string& session, const std::string& window, TmuxOperation operation);

}  // namespace harbinode::testing
