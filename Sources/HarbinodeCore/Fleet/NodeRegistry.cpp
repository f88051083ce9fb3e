/*
 * Keeps the fleet's nodes in a table keyed by id, once with a file behind it and once in memory
 * alone. PersistentNodeRegistry fills its table from the file and rewrites the whole file on each
 * registration; NodeRegistry also tracks status and picks candidates. Public methods take the
 * mutex, while loadFile and persist leave that to their callers.
 */
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"

#include "HarbinodeCore/Records/JSONFile.hpp"

#include <functional>
#include <utility>

namespace harbinode {

namespace {

std::vector<Node> sortedNodes(const std::map<std::string, Node, CanonicalTextLess>& table) {
    std::vector<Node> nodes;
    nodes.reserve(table.size());
    for (const auto& entry : table) nodes.push_back(entry.second);
    // The table iterates in id order and the sort is stable, so nodes with the same display name
    // stay ordered by id.
    sortByDisplayName(nodes);
    return nodes;
}

void put(std::map<std::string, Node, CanonicalTextLess>& table, Node node) {
    auto found = table.find(node.id());
    if (found != table.end()) {
        // Replaces the node but keeps the old key, even when the new id is a different,
        // canonically equal spelling.
        found->second = std::move(node);
    } else {
        std::string id = node.id();
        table.emplace(std::move(id), std::move(node));
    }
}

}  // namespace

PersistentNodeRegistry::PersistentNodeRegistry(std::string filePath) : filePath_(std::move(filePath)) { loadFile(); }

void PersistentNodeRegistry::reload() {
    std::lock_guard lock(mutex_);
    nodes_.clear();
    loadFile();
}

void PersistentNodeRegistry::loadFile() {
    std::function<std::vector<Node>(const Json&)> decode = [](const Json& json) {
        if (!json.is_array()) throw JsonDecodeError("Expected to decode Array but found another value instead.");
        std::vector<Node> nodes;
        nodes.reserve(json.size());
        // One bad element throws out of the whole decode, so no partial list reaches the table.
        for (const Json& element : json) nodes.push_back(Node::fromJson(element));
        return nodes;
    };
    auto nodes = JSONFile::load(filePath_, decode, &loadProblem_);
    if (!nodes) return;
    // When an id is repeated in the file, the later entry wins.
    for (Node& node : *nodes) put(nodes_, std::move(node));
}

Node PersistentNodeRegistry::registerNode(Node node) {
    std::lock_guard lock(mutex_);
    // Comes before the table and the file are touched, so a throw here leaves both as they were.
    JSONFile::requireNothingLeftUnread(filePath_, loadProblem_);
    put(nodes_, node);
    persist();
    return node;
}

std::vector<Node> PersistentNodeRegistry::allNodes() const {
    std::lock_guard lock(mutex_);
    return sortedNodes(nodes_);
}

void PersistentNodeRegistry::persist() const {
    JSONFile::writeArray(sortedNodes(nodes_), [](const Node& node) { return node.toJson(); }, filePath_,
                         JSONFileOptions::storedFile());
}

Node NodeRegistry::registerNode(Node node) {
    std::lock_guard lock(mutex_);
    put(nodes_, node);
    return node;
}

void NodeRegistry::updateStatus(const std::string& id, NodeStatus status, Timestamp at) {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    // An id that is not registered is ignored; no node is created for it.
    if (found == nodes_.end()) return;
    found->second.setStatus(status);
    found->second.setLastSeen(at);
}

std::optional<Node> NodeRegistry::node(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return std::nullopt;
    return found->second;
}

std::vector<Node> NodeRegistry::candidates(const std::string& capability) const {
    std::lock_guard lock(mutex_);
    std::vector<Node> nodes;
    for (const Node& node : sortedNodes(nodes_)) {
        // Only unavailable nodes are left out; unknown and busy ones remain candidates, in display
        // name order.
        if (node.status() != NodeStatus::unavailable && node.capabilities().contains(capability)) {
            nodes.push_back(node);
        }
    }
    return nodes;
}

std::vector<Node> NodeRegistry::allNodes() const {
    std::lock_guard lock(mutex_);
    return sortedNodes(nodes_);
}

}  // namespace harbinode
