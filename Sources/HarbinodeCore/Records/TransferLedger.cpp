/*
 * Keeps transfer records by idempotency key, in memory or mirrored in one JSON array file. The
 * first put under a key stores the record and later puts hand back what is stored; an update swaps
 * in a changed copy. The file-backed ledger also keeps each record's encoded bytes, so a change
 * encodes one record and then writes the file from the bytes at hand. Puts, updates and lookups
 * hold the ledger's mutex, and the helpers below rely on their callers for that.
 */
#include "HarbinodeCore/Records/TransferLedger.hpp"

#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

#include <algorithm>
#include <utility>

namespace harbinode {

namespace {

// These texts are what the JSON holds: rename one and records written with the old text no longer
// match a role.
const RawValueTable<WorkRole> kRoles{
    {WorkRole::productManager, "product-manager"},
    {WorkRole::builder, "builder"},
    {WorkRole::reviewer, "reviewer"},
    {WorkRole::observer, "observer"},
};

// A new status needs a row here, a place in allTransferStatuses and a decision in isTerminal.
const RawValueTable<TransferStatus> kStatuses{
    {TransferStatus::proposed, "proposed"},
    {TransferStatus::approved, "approved"},
    {TransferStatus::dispatched, "dispatched"},
    {TransferStatus::accepted, "accepted"},
    {TransferStatus::running, "running"},
    {TransferStatus::succeeded, "succeeded"},
    {TransferStatus::failed, "failed"},
    {TransferStatus::cancelled, "cancelled"},
};

// The order of a listing and of the file, without copying a record.
std::vector<const TransferRecord*> byCreation(const std::map<std::string, TransferRecord>& table) {
    std::vector<const TransferRecord*> records;
    records.reserve(table.size());
    // The pointers lead into the map itself, so they are to be used under the lock that guards the
    // table: an update rewrites a record in place.
    for (const auto& [key, record] : table) records.push_back(&record);
    // The map yields its keys in order and a stable sort keeps that order among equal times.
    // Records "b" at 5, "a" at 5 and "c" at 3 come out as c, a, b, the same on each run.
    std::stable_sort(records.begin(), records.end(),
                     [](const TransferRecord* a, const TransferRecord* b) { return a->createdAt() < b->createdAt(); });
    return records;
}

// Copies the records, so a ledger can return the list and release its lock without later updates
// showing through.
std::vector<TransferRecord> sortedByCreation(const std::map<std::string, TransferRecord>& table) {
    std::vector<TransferRecord> records;
    records.reserve(table.size());
    for (const TransferRecord* record : byCreation(table)) records.push_back(*record);
    return records;
}

std::optional<TransferRecord> updateIn(std::map<std::string, TransferRecord>& table, const std::string& key,
                                       TransferStatus status, std::optional<std::string> error, Timestamp at) {
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    // The copy keeps its idempotency key, so the record still agrees with the map key it sits
    // under. The new status is taken as given, whatever the old one was.
    found->second = found->second.updating(status, std::move(error), at);
    return found->second;
}

}  // namespace

const std::vector<WorkRole>& allWorkRoles() {
    // Built on the first call and kept until the program ends, so the returned reference can be
    // held.
    static const std::vector<WorkRole> all{WorkRole::productManager, WorkRole::builder, WorkRole::reviewer,
                                              WorkRole::observer};
    return all;
}

std::string_view rawValue(WorkRole role) { return kRoles.raw(role); }

std::optional<WorkRole> workRoleFromRaw(std::string_view raw) { return kRoles.find(raw); }

Json toJson(WorkRole role) { return std::string(rawValue(role)); }

WorkRole workRoleFromJson(const Json& value) { return decodeRawValue(value, "role", "MacWorkRole", workRoleFromRaw); }

const std::vector<TransferStatus>& allTransferStatuses() {
    static const std::vector<TransferStatus> all{
        TransferStatus::proposed, TransferStatus::approved,  TransferStatus::dispatched, TransferStatus::accepted,
        TransferStatus::running,  TransferStatus::succeeded, TransferStatus::failed,     TransferStatus::cancelled};
    return all;
}

std::string_view rawValue(TransferStatus status) { return kStatuses.raw(status); }

std::optional<TransferStatus> transferStatusFromRaw(std::string_view raw) { return kStatuses.find(raw); }

// The final statuses are named one by one, so a status added to the enum counts as unfinished
// until it is listed here.
bool isTerminal(TransferStatus status) {
    return status == TransferStatus::succeeded || status == TransferStatus::failed ||
           status == TransferStatus::cancelled;
}

Json toJson(TransferStatus status) { return std::string(rawValue(status)); }

TransferStatus transferStatusFromJson(const Json& value) {
    return decodeRawValue(value, "status", "TransferStatus", transferStatusFromRaw);
}

// Stamps the current schema version, since callers do not pass one; fromJson puts the version it
// read in its place afterwards.
TransferRecord::TransferRecord(Uuid id, std::string idempotencyKey, std::optional<std::string> parentBeadID,
                               std::string sourceMacID, WorkRole sourceRole, std::string targetMacID,
                               WorkRole targetRole, std::string capability, std::string summary,
                               TransferStatus status, std::int64_t attempt, bool requiresOwnerApproval,
                               std::optional<std::string> error, Timestamp createdAt, Timestamp updatedAt)
    : schemaVersion_(kTransferSchemaVersion),
      id_(id),
      idempotencyKey_(std::move(idempotencyKey)),
      parentBeadID_(std::move(parentBeadID)),
      sourceMacID_(std::move(sourceMacID)),
      sourceRole_(sourceRole),
      targetMacID_(std::move(targetMacID)),
      targetRole_(targetRole),
      capability_(std::move(capability)),
      summary_(std::move(summary)),
      status_(status),
      attempt_(attempt),
      requiresOwnerApproval_(requiresOwnerApproval),
      error_(std::move(error)),
      createdAt_(createdAt),
      updatedAt_(updatedAt) {}

TransferRecord TransferRecord::updating(TransferStatus status, std::optional<std::string> error, Timestamp at) const {
    // Only a move to dispatched counts as an attempt. From attempt 0, dispatched gives 1, running
    // and failed leave it at 1, and a second dispatched gives 2.
    const std::int64_t attempt = status == TransferStatus::dispatched ? attempt_ + 1 : attempt_;
    // The error is replaced, not merged: an update without one clears the earlier error. createdAt
    // is carried over, so a record keeps its place in listings, while updatedAt takes the given
    // time.
    return TransferRecord(id_, idempotencyKey_, parentBeadID_, sourceMacID_, sourceRole_, targetMacID_, targetRole_,
                          capability_, summary_, status, attempt, requiresOwnerApproval_, std::move(error), createdAt_,
                          at);
}

Json TransferRecord::toJson(DateForm dates) const {
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion_;
    json["id"] = id_.upperString();
    json["idempotencyKey"] = idempotencyKey_;
    // An absent parent, like an absent error below, leaves its key out instead of writing null.
    if (parentBeadID_) json["parentBeadID"] = *parentBeadID_;
    json["sourceMacID"] = sourceMacID_;
    // Qualified because the member toJson hides the free functions of the same name inside this
    // class.
    json["sourceRole"] = harbinode::toJson(sourceRole_);
    json["targetMacID"] = targetMacID_;
    json["targetRole"] = harbinode::toJson(targetRole_);
    json["capability"] = capability_;
    json["summary"] = summary_;
    json["status"] = harbinode::toJson(status_);
    json["attempt"] = attempt_;
    json["requiresOwnerApproval"] = requiresOwnerApproval_;
    if (error_) json["error"] = *error_;
    json["createdAt"] = encodeDate(createdAt_, dates);
    json["updatedAt"] = encodeDate(updatedAt_, dates);
    return json;
}

TransferRecord TransferRecord::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "TransferRecord");
    // C++ does not fix the order in which these arguments are evaluated, so when several fields
    // are bad, which one gets reported may vary.
    TransferRecord record(requireUuid(object, "id"), requireString(object, "idempotencyKey"), optionalString(object, "parentBeadID"),
                          requireString(object, "sourceMacID"), workRoleFromJson(requireKey(object, "sourceRole")),
                          requireString(object, "targetMacID"), workRoleFromJson(requireKey(object, "targetRole")),
                          requireString(object, "capability"), requireString(object, "summary"),
                          transferStatusFromJson(requireKey(object, "status")), requireInt64(object, "attempt"),
                          requireBool(object, "requiresOwnerApproval"), optionalString(object, "error"),
                          requireDate(object, "createdAt", dates), requireDate(object, "updatedAt", dates));
    // Without this line a record read from JSON would claim the current version instead of the one
    // it was stored with.
    record.schemaVersion_ = requireString(object, "schemaVersion");
    return record;
}

// --- In memory --------------------------------------------------------------------------------

TransferRecord TransferLedger::put(const TransferRecord& record) {
    std::lock_guard lock(mutex_);
    // An existing entry is left alone, so a repeated put gets the stored record with any updates
    // made since, and the one passed in is dropped.
    auto [it, inserted] = recordsByKey_.try_emplace(record.idempotencyKey(), record);
    return it->second;
}

std::optional<TransferRecord> TransferLedger::update(const std::string& idempotencyKey, TransferStatus status,
                                                     std::optional<std::string> error, Timestamp at) {
    std::lock_guard lock(mutex_);
    // An unknown key gives an empty result and creates nothing.
    return updateIn(recordsByKey_, idempotencyKey, status, std::move(error), at);
}

std::optional<TransferRecord> TransferLedger::record(const std::string& idempotencyKey) const {
    std::lock_guard lock(mutex_);
    auto found = recordsByKey_.find(idempotencyKey);
    if (found == recordsByKey_.end()) return std::nullopt;
    // The copy is made before the lock is released, so the caller never shares the stored record.
    return found->second;
}

std::vector<TransferRecord> TransferLedger::allRecords() const {
    std::lock_guard lock(mutex_);
    return sortedByCreation(recordsByKey_);
}

// --- In a file --------------------------------------------------------------------------------

PersistentTransferLedger::PersistentTransferLedger(std::string filePath) : filePath_(std::move(filePath)) {
    std::function<std::vector<TransferRecord>(const Json&)> decode = [](const Json& json) {
        if (!json.is_array()) throw JsonDecodeError("Expected to decode Array but found another value instead.");
        std::vector<TransferRecord> records;
        // One element that does not decode throws out of the loop, so the decoder gives the whole
        // list or none of it.
        for (const Json& element : json) records.push_back(TransferRecord::fromJson(element, DateForm::iso8601));
        return records;
    };
    // Only a regular file is read: a FIFO or a link to a device there must not hang or swell the agent.
    auto records = JSONFile::load(filePath_, decode, &loadProblem_, kWorkerStoreRule);
    // The ledger then starts empty; loadProblem_, handed to the load above, is what put and update
    // consult before they write.
    if (!records) return;
    // The ledger never writes two records under one key; if a file does, the first one wins.
    for (auto& record : *records) {
        // The key is a reference into the record being moved. The map builds its key before its
        // value, so the text is copied while it is still there.
        auto [it, inserted] = recordsByKey_.try_emplace(record.idempotencyKey(), std::move(record));
        // Bytes are kept only for the record that won its key, which leaves both tables with the
        // same keys; persist depends on that.
        if (inserted) elementsByKey_.try_emplace(it->first, encodeElement(it->second));
    }
}

std::string PersistentTransferLedger::encodeElement(const TransferRecord& record) {
    return JSONFile::encodeElement(record.toJson(DateForm::iso8601), JSONFileOptions::storedFile());
}

TransferRecord PersistentTransferLedger::put(const TransferRecord& record) {
    std::lock_guard lock(mutex_);
    // Comes before any change, so a refusal leaves memory and file as they were. It also precedes
    // the lookup, so a put under a known key is refused too.
    JSONFile::requireNothingLeftUnread(filePath_, loadProblem_);
    auto [it, inserted] = recordsByKey_.try_emplace(record.idempotencyKey(), record);
    // A known key changes nothing, so the file is not rewritten.
    if (!inserted) return it->second;
    elementsByKey_.insert_or_assign(it->first, encodeElement(it->second));
    // If writing throws, the record is already in both tables, and the next write that succeeds
    // includes it because persist writes the whole table.
    persist();
    return record;
}

std::optional<TransferRecord> PersistentTransferLedger::update(const std::string& idempotencyKey,
                                                               TransferStatus status,
                                                               std::optional<std::string> error, Timestamp at) {
    std::lock_guard lock(mutex_);
    JSONFile::requireNothingLeftUnread(filePath_, loadProblem_);
    auto updated = updateIn(recordsByKey_, idempotencyKey, status, std::move(error), at);
    if (!updated) return updated;
    // The old bytes have to go before persist runs, or the file would keep the earlier status
    // while memory holds the new one.
    elementsByKey_.insert_or_assign(idempotencyKey, encodeElement(*updated));
    persist();
    return updated;
}

std::vector<TransferRecord> PersistentTransferLedger::allRecords() const {
    std::lock_guard lock(mutex_);
    return sortedByCreation(recordsByKey_);
}

// Takes no lock itself: put and update call it with mutex_ held.
void PersistentTransferLedger::persist() const {
    std::vector<std::string_view> elements;
    elements.reserve(recordsByKey_.size());
    for (const TransferRecord* record : byCreation(recordsByKey_)) {
        // These are views of the strings in elementsByKey_, not copies, so that table must stay
        // unchanged until the write returns. A record without bytes makes at() throw before the
        // file is touched.
        elements.emplace_back(elementsByKey_.at(record->idempotencyKey()));
    }
    JSONFile::writeEncodedArray(elements, filePath_, JSONFileOptions::storedFile());
}

}  // namespace harbinode
