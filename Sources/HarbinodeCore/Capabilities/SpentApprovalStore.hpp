#pragma once
// The worker's lasting record of spent approvals: every agent process on a worker checks and records here, so an
// approval runs once per worker whatever process carries it. One line per approval, "<id> <expiry in Unix
// milliseconds>". A spend appends its line and flushes the file alone; the record is rewritten whole (file, then
// folder flushed) only now and then, to drop approvals past their expiry. The record never grows past its bound:
// when the approvals still live would pass it, the command is refused until enough of them expire.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbinode {

// Its text is the worker's answer, naming the record's file where it helps.
class SpentApprovalStoreError : public std::runtime_error {
public:
    enum class Kind {
        unusable,     // the file cannot be opened, locked or read: a link, a FIFO, another owner's, too large ...
        busy,         // another process held the lock past the wait
        undecodable,  // a whole line is not an id and an expiry
        full,         // the approvals still live fill the record
        unwritable,   // the line could not be written and flushed
    };
    SpentApprovalStoreError(Kind kind, std::string message);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class SpentApprovalStore {
public:
    static constexpr const char* kFileName = "spent-approvals";
    static constexpr std::size_t kMaximumFileBytes = 4 << 20;
    // A rewrite drops expired entries once at least this many have gathered and they are at least half the
    // record: the record stays within about twice its live approvals, and a rewrite comes once in 64 spends or
    // fewer.
    static constexpr std::size_t kExpiredBeforeRewrite = 64;

    struct Entry {
        Uuid id;
        std::int64_t expiresAtUnixMilliseconds = 0;
        bool operator==(const Entry&) const = default;
    };

    enum class Outcome { recorded, alreadySpent };

    // The file at `path`; nothing is read or made until the first call. `maximumBytes` is the record's bound.
    explicit SpentApprovalStore(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(10),
                                std::size_t maximumBytes = kMaximumFileBytes);

    const std::string& path() const { return path_; }

    // One step under the file's exclusive lock: alreadySpent when the file holds the id; otherwise its line is
    // added (or the record rewritten with it and every entry not expired at `now`). The data folder is made
    // (0700) when missing. Throws SpentApprovalStoreError, and then nothing was recorded.
    Outcome spend(const Uuid& id, Timestamp expiresAt, Timestamp now) const;

    // The whole lines of a file's contents; a last line without its line feed, left by an append that was cut
    // short (its command never ran), is no entry. Throws SpentApprovalStoreError(undecodable).
    static std::vector<Entry> decode(const std::string& contents);
    static std::string encode(const std::vector<Entry>& entries);

private:
    std::string path_;
    std::chrono::milliseconds lockWait_;
    std::size_t maximumBytes_;
};

}  // namespace harbinode
