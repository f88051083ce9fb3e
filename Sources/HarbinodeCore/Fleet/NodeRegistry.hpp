#pragma once
// The coordinator's paired machines: PersistentNodeRegistry over targets.json, and NodeRegistry in memory.
// Each object runs one operation at a time; nothing locks the file across processes.
#include "HarbinodeCore/Fleet/Node.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

class PersistentNodeRegistry {
public:
    static constexpr const char* kFileName = "targets.json";

    // Loads the file once, whoever owns it. A missing file is an empty registry. One that is not a file or
    // cannot be decoded is also empty, and is first renamed to "<file>.unreadable-<UTC time>" so the next
    // register cannot destroy the pairings in it; one that cannot be read whole (larger than the stores' bound,
    // a read error) is empty and left as it is, and registering refuses while it stays (see loadProblem).
    // Never throws. A repeated id keeps its later entry.
    explicit PersistentNodeRegistry(std::string filePath);

    // Reads the file again as the constructor does, in place of the table: the data folder is shared with the
    // command line and with pairing, which register nodes through registries of their own.
    void reload();

    // Inserts the node or replaces the one with its id, then rewrites the whole file atomically (folders
    // made as needed, default permissions). A failed write throws FileError; the node stays in the table.
    // While a file the registry left unread is still there, it throws FileError and changes nothing.
    Node registerNode(Node node);

    // Ordered by display name (see CanonicalTextLess).
    std::vector<Node> allNodes() const;

    const std::string& filePath() const { return filePath_; }
    // Why a file that was there did not load at the last read: set aside (and where), or left as it is.
    const std::optional<StoredFileProblem>& loadProblem() const { return loadProblem_; }
    // Where an unreadable file was put when this registry loaded, if it was.
    std::optional<std::string> movedAsidePath() const {
        return loadProblem_ ? loadProblem_->setAsidePath : std::nullopt;
    }

private:
    void persist() const;
    void loadFile();

    const std::string filePath_;
    std::optional<StoredFileProblem> loadProblem_;
    mutable std::mutex mutex_;
    std::map<std::string, Node, CanonicalTextLess> nodes_;
};

// A table of nodes that lives only in memory.
class NodeRegistry {
public:
    NodeRegistry() = default;

    Node registerNode(Node node);
    // Sets status and lastSeen of a known node; an unknown id changes nothing.
    void updateStatus(const std::string& id, NodeStatus status, Timestamp at);
    std::optional<Node> node(const std::string& id) const;
    // Nodes that hold exactly this capability (case counts) and are not unavailable, by display name.
    std::vector<Node> candidates(const std::string& capability) const;
    std::vector<Node> allNodes() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Node, CanonicalTextLess> nodes_;
};

}  // namespace harbinode
