/*
 * Holds the value type for one fleet machine, its JSON form, and the text order used to compare
 * and list machines. Ordering goes through canonicalOrderKey: CanonicalTextLess applies it per
 * comparison, and sortByDisplayName computes it once per node. Reading is strict, so an unknown
 * status throws, while the setters and the constructor accept what they are given.
 */
#include "HarbinodeCore/Fleet/Node.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <utility>

namespace harbinode {

// nodeStatusFromRaw searches this list, so a new status must be added here as well as in rawValue
// or its text will not be read back.
const std::vector<NodeStatus>& allNodeStatuses() {
    static const std::vector<NodeStatus> statuses{NodeStatus::unknown, NodeStatus::reachable, NodeStatus::unavailable,
                                                  NodeStatus::busy};
    return statuses;
}

std::string_view rawValue(NodeStatus status) {
    switch (status) {
        case NodeStatus::unknown: return "unknown";
        case NodeStatus::reachable: return "reachable";
        case NodeStatus::unavailable: return "unavailable";
        case NodeStatus::busy: return "busy";
    }
    return "unknown";
}

std::optional<NodeStatus> nodeStatusFromRaw(std::string_view raw) {
    for (NodeStatus status : allNodeStatuses()) {
        if (rawValue(status) == raw) return status;
    }
    return std::nullopt;
}

std::string canonicalOrderKey(std::string_view text) {
    // NFC leaves ASCII unchanged, so the common case costs no ICU call.
    if (isAscii(text)) return std::string(text);
    // Text that cannot be normalised is ordered by its raw bytes, so a comparison does not throw
    // for it.
    try {
        return nfc(text);
    } catch (...) {
        return std::string(text);
    }
}

bool CanonicalTextLess::operator()(std::string_view a, std::string_view b) const {
    // Gives the same answer as comparing the keys, without building two strings. Uppercase sorts
    // before lowercase: "Zeta" comes before "alpha" because Z is 0x5A and a is 0x61.
    if (isAscii(a) && isAscii(b)) return a < b;
    return canonicalOrderKey(a) < canonicalOrderKey(b);
}

Node::Node(std::string id, std::string displayName, std::string endpoint, WorkRole role, TextSet capabilities,
           NodeStatus status, std::optional<Timestamp> lastSeen, std::optional<std::string> relayPairID,
           std::optional<std::string> workerProgram)
    : id_(std::move(id)), displayName_(std::move(displayName)), endpoint_(std::move(endpoint)), role_(role),
      capabilities_(std::move(capabilities)), status_(status), lastSeen_(lastSeen), relayPairID_(std::move(relayPairID)),
      workerProgram_(std::move(workerProgram)) {}

Json Node::toJson() const {
    Json json = Json::object();
    json["id"] = id_;
    json["displayName"] = displayName_;
    json["endpoint"] = endpoint_;
    // Qualified because the member toJson would otherwise hide the free function for roles.
    json["role"] = harbinode::toJson(role_);
    json["capabilities"] = capabilities_.toJson();
    json["status"] = std::string(rawValue(status_));
    if (lastSeen_) json["lastSeen"] = encodeDate(*lastSeen_, DateForm::iso8601);
    if (relayPairID_) json["relayPairID"] = *relayPairID_;
    if (workerProgram_) json["workerProgram"] = *workerProgram_;
    return json;
}

Node Node::fromJson(const Json& json) {
    requireObject(json, "Node");
    TextSet capabilities = TextSet::read(json, "capabilities");
    const std::string statusText = requireString(json, "status");
    auto status = nodeStatusFromRaw(statusText);
    if (!status) throw JsonDecodeError("status: unknown value \"" + statusText + "\"");
    return Node(requireString(json, "id"), requireString(json, "displayName"), requireString(json, "endpoint"),
                workRoleFromJson(requireKey(json, "role")), std::move(capabilities), *status,
                optionalDate(json, "lastSeen", DateForm::iso8601), optionalString(json, "relayPairID"),
                optionalString(json, "workerProgram"));
}

bool Node::operator==(const Node& other) const {
    return sameText(id_, other.id_) && sameText(displayName_, other.displayName_) &&
           sameText(endpoint_, other.endpoint_) && role_ == other.role_ &&
           capabilities_ == other.capabilities_ &&
           status_ == other.status_ && lastSeen_ == other.lastSeen_ &&
           sameOptionalText(relayPairID_, other.relayPairID_) && sameOptionalText(workerProgram_, other.workerProgram_);
}

void sortByDisplayName(std::vector<Node>& nodes) {
    // One key per node instead of two normalisations per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(nodes.size());
    // Each key carries the node's old index, so only the small pairs are sorted. Names "b", "a"
    // give ("b", 0), ("a", 1), which sort to indices 1, 0.
    for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(canonicalOrderKey(nodes[i].displayName()), i);
    // Compares the key alone; the stable sort then keeps nodes with equal names in their incoming
    // order.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Node> sorted;
    sorted.reserve(nodes.size());
    // Each index occurs once, so no node is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(nodes[key.second]));
    nodes = std::move(sorted);
}

}  // namespace harbinode
