#pragma once
// One paired machine of the fleet as the coordinator keeps it, and its JSON form in targets.json.
#include "HarbinodeCore/Fleet/TextSet.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class NodeStatus { unknown, reachable, unavailable, busy };

const std::vector<NodeStatus>& allNodeStatuses();
std::string_view rawValue(NodeStatus status);
// Exactly the four raw texts, compared with case.
std::optional<NodeStatus> nodeStatusFromRaw(std::string_view raw);

// Texts ordered by the Unicode scalars of their NFC form: case-sensitive, not locale-aware, and
// canonically equal spellings are one text.
std::string canonicalOrderKey(std::string_view text);
struct CanonicalTextLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class Node {
public:
    // Nothing is checked or normalised.
    Node(std::string id, std::string displayName, std::string endpoint, WorkRole role, TextSet capabilities,
         NodeStatus status = NodeStatus::unknown, std::optional<Timestamp> lastSeen = std::nullopt,
         std::optional<std::string> relayPairID = std::nullopt, std::optional<std::string> workerProgram = std::nullopt);

    const std::string& id() const { return id_; }
    const std::string& displayName() const { return displayName_; }
    const std::string& endpoint() const { return endpoint_; }  // user@host
    WorkRole role() const { return role_; }
    const TextSet& capabilities() const { return capabilities_; }
    NodeStatus status() const { return status_; }
    const std::optional<Timestamp>& lastSeen() const { return lastSeen_; }
    const std::optional<std::string>& relayPairID() const { return relayPairID_; }
    const std::optional<std::string>& workerProgram() const { return workerProgram_; }

    // The first five fields are fixed; these four change on a copy.
    void setStatus(NodeStatus status) { status_ = status; }
    void setLastSeen(std::optional<Timestamp> lastSeen) { lastSeen_ = lastSeen; }
    void setRelayPairID(std::optional<std::string> relayPairID) { relayPairID_ = std::move(relayPairID); }
    void setWorkerProgram(std::optional<std::string> workerProgram) { workerProgram_ = std::move(workerProgram); }

    // ISO-8601 dates in whole seconds (a fraction is dropped); absent optionals are left out.
    Json toJson() const;
    // Requires the six fixed keys and status; a date with a fraction, an unknown role or status fails
    // (JsonDecodeError). Unknown keys are ignored; a repeated capability collapses into one.
    static Node fromJson(const Json& json);

    // All nine fields; texts under canonical equivalence, dates exactly.
    bool operator==(const Node& other) const;

private:
    std::string id_;
    std::string displayName_;
    std::string endpoint_;
    WorkRole role_;
    TextSet capabilities_;
    NodeStatus status_;
    std::optional<Timestamp> lastSeen_;
    std::optional<std::string> relayPairID_;
    std::optional<std::string> workerProgram_;
};

// Orders nodes by display name as every listing and targets.json do.
void sortByDisplayName(std::vector<Node>& nodes);

}  // namespace harbinode
