#pragma once
// The worker's lasting record of spent approvals: every agent process on a worker checks and records here, so an
// approval runs once per worker whatever process carries it. One line per approval, "<id> <expiry in Unix
// milliseconds>"; approvals past their expiry are dropped whenever the file is rewritten.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace harbinode {

class SpentApprovalStoreError : public std::runtime_error {
public:
    enum class Kind {
        unusable,     // the file cannot be opened, locked, read or written: a link, a FIFO, another owner's ...
        busy,         // another process held the lock past the wait
        undecodable,  // a line is not an id and an expiry
    };
    explicit SpentApprovalStoreError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class SpentApprovalStore {
public:
    static constexpr const char* kFileName = "spent-approvals";
    static constexpr std::size_t kMaximumFileBytes = 4 << 20;

    struct Entry {
        Uuid id;
        std::int64_t expiresAtUnixMilliseconds = 0;
        bool operator==(const Entry&) const = default;
    };

    enum class Outcome { recorded, alreadySpent };

    // The file at `path`; nothing is read or made until the first call.
    explicit SpentApprovalStore(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(10));

    const std::string& path() const { return path_; }

    // One step under the file's exclusive lock: alreadySpent when the file holds the id; otherwise the file is
    // rewritten with the id and every entry that has not expired at `now`. The data folder is made (0700) when
    // missing. Throws SpentApprovalStoreError, and then nothing was recorded.
    Outcome spend(const Uuid& id, Timestamp expiresAt, Timestamp now) const;

    // The lines of a file's contents; throws SpentApprovalStoreError(undecodable).
    static std::vector<Entry> decode(const std::string& contents);
    static std::string encode(const std::vector<Entry>& entries);

private:
    std::string path_;
    std::chrono::milliseconds lockWait_;
};

}  // namespace harbinode
