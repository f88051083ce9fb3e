#pragma once
// Work handed from one Mac to another, and the ledgers that keep one record per idempotency key.
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// The work role of a Mac (also a paired Mac's role in the fleet and a Mac event's optional role).
enum class WorkRole { productManager, builder, reviewer, observer };

const std::vector<WorkRole>& allWorkRoles();
std::string_view rawValue(WorkRole role);
std::optional<WorkRole> workRoleFromRaw(std::string_view raw);
Json toJson(WorkRole role);
WorkRole workRoleFromJson(const Json& value);  // JsonDecodeError on an unknown string

enum class TransferStatus { proposed, approved, dispatched, accepted, running, succeeded, failed, cancelled };

const std::vector<TransferStatus>& allTransferStatuses();
std::string_view rawValue(TransferStatus status);
std::optional<TransferStatus> transferStatusFromRaw(std::string_view raw);
bool isTerminal(TransferStatus status);
Json toJson(TransferStatus status);
TransferStatus transferStatusFromJson(const Json& value);  // JsonDecodeError on an unknown string

inline constexpr const char* kTransferSchemaVersion = "harbinode.transfer.v1";

// No field is validated: any text, attempt count or status/error combination is accepted.
class TransferRecord {
public:
    TransferRecord(Uuid id, std::string idempotencyKey, std::optional<std::string> parentBeadID,
                   std::string sourceMacID, WorkRole sourceRole, std::string targetMacID, WorkRole targetRole,
                   std::string capability, std::string summary, TransferStatus status, std::int64_t attempt,
                   bool requiresOwnerApproval, std::optional<std::string> error, Timestamp createdAt,
                   Timestamp updatedAt);

    const std::string& schemaVersion() const { return schemaVersion_; }
    const Uuid& id() const { return id_; }
    const std::string& idempotencyKey() const { return idempotencyKey_; }
    const std::optional<std::string>& parentBeadID() const { return parentBeadID_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    WorkRole sourceRole() const { return sourceRole_; }
    const std::string& targetMacID() const { return targetMacID_; }
    WorkRole targetRole() const { return targetRole_; }
    const std::string& capability() const { return capability_; }
    const std::string& summary() const { return summary_; }
    TransferStatus status() const { return status_; }
    std::int64_t attempt() const { return attempt_; }
    bool requiresOwnerApproval() const { return requiresOwnerApproval_; }
    const std::optional<std::string>& error() const { return error_; }
    Timestamp createdAt() const { return createdAt_; }
    Timestamp updatedAt() const { return updatedAt_; }

    // A new record: status, error (absent clears it) and updatedAt replaced; attempt + 1 for "dispatched";
    // schemaVersion back to the current one.
    TransferRecord updating(TransferStatus status, std::optional<std::string> error, Timestamp at) const;

    // The record fixes no date form; the carrier chooses one.
    Json toJson(DateForm dates) const;
    // Throws JsonDecodeError. Keeps the stored schemaVersion.
    static TransferRecord fromJson(const Json& value, DateForm dates);

    bool operator==(const TransferRecord&) const = default;

private:
    std::string schemaVersion_;
    Uuid id_;
    std::string idempotencyKey_;
    std::optional<std::string> parentBeadID_;
    std::string sourceMacID_;
    WorkRole sourceRole_;
    std::string targetMacID_;
    WorkRole targetRole_;
    std::string capability_;
    std::string summary_;
    TransferStatus status_;
    std::int64_t attempt_;
    bool requiresOwnerApproval_;
    std::optional<std::string> error_;
    Timestamp createdAt_;
    Timestamp updatedAt_;
};

// In memory only; operations run one at a time and never fail.
class TransferLedger {
public:
    TransferLedger() = default;

    // A known key returns the stored record and drops the given one.
    TransferRecord put(const TransferRecord& record);
    // Absent for an unknown key.
    std::optional<TransferRecord> update(const std::string& idempotencyKey, TransferStatus status,
                                         std::optional<std::string> error, Timestamp at);
    std::optional<TransferRecord> record(const std::string& idempotencyKey) const;
    // Sorted by createdAt, earlier first.
    std::vector<TransferRecord> allRecords() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, TransferRecord> recordsByKey_;
};

// Kept in one JSON file (pretty, sorted keys, ISO-8601 dates, "\/"), rewritten whole on every change.
// An unreadable file (anything but a regular file counts as one) is moved aside at construction and
// the ledger starts empty.
class PersistentTransferLedger {
public:
    // Loads the file, whoever owns it, never through a link; one that is not a file or cannot be decoded is set
    // aside, one that cannot be read whole (larger than the stores' bound, a read error) is left as it is.
    explicit PersistentTransferLedger(std::string filePath);

    // As TransferLedger; a failed write throws the file error (FileError) and the change stays in memory. While a
    // file the ledger left unread is still there, both throw FileError and change nothing.
    TransferRecord put(const TransferRecord& record);
    std::optional<TransferRecord> update(const std::string& idempotencyKey, TransferStatus status,
                                         std::optional<std::string> error, Timestamp at);
    std::vector<TransferRecord> allRecords() const;

    const std::string& filePath() const { return filePath_; }

private:
    void persist() const;  // caller holds mutex_
    static std::string encodeElement(const TransferRecord& record);

    const std::string filePath_;
    std::optional<StoredFileProblem> loadProblem_;
    mutable std::mutex mutex_;
    std::map<std::string, TransferRecord> recordsByKey_;
    // Each record's bytes in the file, made when the record enters or changes, so a save encodes one record.
    std::map<std::string, std::string> elementsByKey_;
};

}  // namespace harbinode
