/*
 * Works out which requests are still unanswered by listing the request folder on each pass and
 * decoding only files that are new, changed or not yet settled. Each public call takes the one
 * mutex, and the helpers ending in Locked expect it held, since std::mutex cannot be taken twice
 * by one thread. A pass goes through requests_ by file name, looks up the answer of each young
 * request through outcomes_, and then drops from both maps what it did not touch.
 */
#include "HarbinodeCore/Inbox/AgentJobInboxCache.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// Reads and decodes one file; the stamp kept is that of what was read, or of what stood there when it was not
// a file that could be.
template <typename T, typename Decode>
void readInto(const FolderHandle& folder, const std::string& name, const FileStamp& seen, T& entry, Decode decode) {
    const SafeFileRead read = folder.read(name, kInboxFileRule);
    // The file may have been replaced between the caller's stamp and this read. Keeping the stamp
    // of the bytes actually read stops new content from being cached under an old stamp.
    entry.stamp = read.status == SafeFileRead::Status::read ? read.stamp : seen;
    entry.settled = isSettled(entry.stamp);
    // Cleared before the status is checked, so a file that once decoded and is now unreadable does
    // not keep its old value.
    entry.decoded.reset();
    if (read.status != SafeFileRead::Status::read) return;
    try {
        entry.decoded = decode(parseJson(read.contents));
    } catch (const std::exception&) {
        // a stray or half-written file: nothing in it
    }
}

}  // namespace

AgentJobInboxCache::AgentJobInboxCache(AgentJobInbox inbox) : inbox_(std::move(inbox)) {}

AgentJobInboxCache::Counts AgentJobInboxCache::lastCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::vector<AgentJobRequest> AgentJobInboxCache::open(Timestamp now) {
    std::lock_guard lock(mutex_);
    return openLocked(now);
}

// Runs a whole pass, so the age and answer rules are exactly those of open, and the counts cover
// the entire folder.
bool AgentJobInboxCache::isOpen(const Uuid& id, Timestamp now) {
    std::lock_guard lock(mutex_);
    const auto requests = openLocked(now);
    return std::any_of(requests.begin(), requests.end(), [&](const AgentJobRequest& r) { return r.id() == id; });
}

std::optional<AgentJobOutcome> AgentJobInboxCache::outcome(const Uuid& id) {
    std::lock_guard lock(mutex_);
    counts_ = {};
    // The lookup reads outcomes_ while filling this separate map. The old entry must then be
    // erased before the merge, because merge leaves keys that are already present untouched.
    std::map<Uuid, Entry<AgentJobOutcome>> found;
    auto answer = outcomeLocked(inbox_.outcomesFolder(), id, found);
    outcomes_.erase(id);
    outcomes_.merge(found);
    return answer;
}

std::optional<AgentJobOutcome> AgentJobInboxCache::outcomeLocked(const std::optional<FolderHandle>& outcomes,
                                                                 const Uuid& id,
                                                                 std::map<Uuid, Entry<AgentJobOutcome>>& kept) {
    ++counts_.looked;
    if (!outcomes) return std::nullopt;
    const std::string name = AgentJobInbox::outcomeFileName(id);
    const std::optional<FileStamp> stamp = outcomes->stamp(name);
    if (!stamp) return std::nullopt;  // no answer yet
    Entry<AgentJobOutcome> entry;
    const auto cached = outcomes_.find(id);
    if (cached != outcomes_.end() && cached->second.settled && cached->second.stamp == *stamp) {
        // Copied, not moved: two request files may carry the same id, and the second lookup in a
        // pass needs the cached entry intact.
        entry = cached->second;
    } else {
        ++counts_.decoded;
        readInto(*outcomes, name, *stamp, entry, [](const Json& json) { return AgentJobOutcome::fromJson(json); });
    }
    return kept.insert_or_assign(id, std::move(entry)).first->second.decoded;
}

std::vector<AgentJobRequest> AgentJobInboxCache::openLocked(Timestamp now) {
    counts_ = {};
    const auto requests = inbox_.requestsFolder();
    const auto names = requests ? requests->list() : std::nullopt;
    if (!names) {
        requests_.clear();
        outcomes_.clear();
        return {};
    }
    const auto outcomes = inbox_.outcomesFolder();
    // The first listing is number 1, so listed == 0 marks an entry that operator[] has just
    // created and that must be read.
    const std::uint64_t listing = ++listing_;
    std::map<Uuid, Entry<AgentJobOutcome>> answers;
    std::vector<AgentJobRequest> kept;
    for (const std::string& name : *names) {
        ++counts_.looked;
        const std::optional<FileStamp> stamp = requests->stamp(name);
        if (!stamp) continue;  // gone since the listing
        Entry<AgentJobRequest>& entry = requests_[name];
        if (entry.listed == 0 || !entry.settled || entry.stamp != *stamp) {
            ++counts_.decoded;
            readInto(*requests, name, *stamp, entry,
                     [](const Json& json) { return AgentJobRequest::fromJson(json, DateForm::iso8601); });
        }
        // Set even when decoding failed, so a settled stray file stays cached as empty and is not
        // parsed again.
        entry.listed = listing;
        if (!entry.decoded) continue;
        const AgentJobRequest& request = *entry.decoded;
        // Strict: with a maximum age of 3600, a request aged 3599 stays and one aged 3600 goes.
        // Expired requests skip the answer lookup below.
        if (!(inbox_.maxAge() > now - request.requestedAt())) continue;
        if (outcomeLocked(outcomes, request.id(), answers)) continue;
        kept.push_back(request);
    }
    // Only what was listed now is kept, so the cache never holds more than the folder does.
    std::erase_if(requests_, [listing](const auto& named) { return named.second.listed != listing; });
    // Only answers looked up in this pass survive, so one cached by outcome() for an expired
    // request is dropped here.
    outcomes_ = std::move(answers);
    std::stable_sort(kept.begin(), kept.end(), [](const AgentJobRequest& a, const AgentJobRequest& b) {
        return a.requestedAt() < b.requestedAt();
    });
    return kept;
}

}  // namespace harbinode
