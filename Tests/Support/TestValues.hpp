#pragma once
// Small values many core tests build the same way: fixed ids, fixed times, a signer from one repeated byte,
// a pane by its parts, a file's permission bits.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace harbinode::testing {

// A commit id, as a snapshot folder name carries it.
inline const std::string kTestCommit = "0123456789abcdef0123456789abcdef01234567";

inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

inline Timestamp at(const char* iso, double fraction = 0) { return *parseISO8601(iso) + fraction; }

inline CapabilityApprovalSigner signerFrom(std::uint8_t fill) {
    return CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(Bytes(32, fill)));
}

inline TmuxPane pane(const std::string& session, const std::string& window,
                     std::optional<std::int64_t> index = std::nullopt, std::optional<std::int64_t> id = std::nullopt) {
    return TmuxPane(TmuxSessionID(session), TmuxWindowID(window),
                    index ? std::optional<TmuxPaneIndex>(TmuxPaneIndex(*index)) : std::nullopt,
                    id ? std::optional<TmuxPaneID>(TmuxPaneID(*id)) : std::nullopt);
}

// A build-and-test request for "/src/shop" from "codex", made at requestedAt.
inline AgentJobRequest requestAt(Timestamp requestedAt, Uuid id = Uuid::random()) {
    return AgentJobRequest(id, AgentJobRequest::Action::buildTest, "/src/shop", std::nullopt, "codex", std::nullopt,
                           requestedAt);
}

inline std::vector<Uuid> idsOf(const std::vector<AgentJobRequest>& requests) {
    std::vector<Uuid> ids;
    for (const auto& r : requests) ids.push_back(r.id());
    return ids;
}

// The permission bits of what path names, following a link; 0 when it cannot be read.
inline mode_t modeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace harbinode::testing
