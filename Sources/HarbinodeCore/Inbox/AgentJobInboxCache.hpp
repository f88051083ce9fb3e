#pragma once
// The inbox as one reader sees it pass after pass (the app's agent-request loop, every 2 seconds, over a folder that
// only ever grows): the same answers as AgentJobInbox's open, outcome and isOpen, but a file whose stamp (inode,
// size, times) is the one it had when it was last decoded, and settled then, is not read or decoded again. A new
// file, a changed one, or one written too recently to trust its stamp is read afresh through the safe reader.
// Calls may come from any thread; they run one at a time.
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace harbinode {

class AgentJobInboxCache {
public:
    explicit AgentJobInboxCache(AgentJobInbox inbox);

    const AgentJobInbox& inbox() const { return inbox_; }

    std::vector<AgentJobRequest> open(Timestamp now);
    std::optional<AgentJobOutcome> outcome(const Uuid& id);
    bool isOpen(const Uuid& id, Timestamp now);

    // What the last call did: entries it looked at, and files it read and decoded.
    struct Counts {
        std::size_t looked = 0;
        std::size_t decoded = 0;
    };
    Counts lastCounts() const;

private:
    template <typename T>
    struct Entry {
        FileStamp stamp;
        bool settled = false;
        std::optional<T> decoded;  // absent: not a request (or no answer)
        std::uint64_t listed = 0;  // the listing that last saw it
    };

    std::vector<AgentJobRequest> openLocked(Timestamp now);
    std::optional<AgentJobOutcome> outcomeLocked(const std::optional<FolderHandle>& outcomes, const Uuid& id,
                                                 std::map<Uuid, Entry<AgentJobOutcome>>& kept);

    const AgentJobInbox inbox_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry<AgentJobRequest>> requests_;  // by file name
    std::uint64_t listing_ = 0;
    std::map<Uuid, Entry<AgentJobOutcome>> outcomes_;                   // by request id
    Counts counts_;
};

}  // namespace harbinode
