#pragma once
// Idempotent results: each value is saved once under its key; saving again hands back the first record.
// In memory, or in one JSON file (pretty, sorted keys, ISO-8601 dates, "\/") rewritten on every new record.
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbinode {

// Value: an immutable record with `Json toJson(DateForm) const` and `static Value fromJson(const Json&, DateForm)`.
template <typename Value>
class ExecutionRecord {
public:
    ExecutionRecord(std::string idempotencyKey, Value value, Timestamp savedAt)
        : idempotencyKey_(std::move(idempotencyKey)), value_(std::move(value)), savedAt_(savedAt) {}

    const std::string& idempotencyKey() const { return idempotencyKey_; }
    const Value& value() const { return value_; }
    Timestamp savedAt() const { return savedAt_; }

    Json toJson(DateForm dates) const {
        Json json = Json::object();
        json["idempotencyKey"] = idempotencyKey_;
        json["value"] = value_.toJson(dates);
        json["savedAt"] = encodeDate(savedAt_, dates);
        return json;
    }
    static ExecutionRecord fromJson(const Json& json, DateForm dates) {
        const Json& object = requireObject(json, "ExecutionRecord");
        return ExecutionRecord(requireString(object, "idempotencyKey"),
                               Value::fromJson(requireKey(object, "value"), dates),
                               requireDate(object, "savedAt", dates));
    }

    bool operator==(const ExecutionRecord&) const = default;

private:
    std::string idempotencyKey_;
    Value value_;
    Timestamp savedAt_;
};

template <typename Value>
class ExecutionRecordStore {
public:
    using Record = ExecutionRecord<Value>;
    using Clock = std::function<Timestamp()>;

    // Without a file the store lives in memory only. With one, it loads the file; a missing file starts empty,
    // and one that cannot be read or decoded is moved aside first. Never throws. `clock` stamps each savedAt.
    ExecutionRecordStore(std::optional<std::string> filePath, Clock clock)
        : filePath_(std::move(filePath)), clock_(std::move(clock)) {
        if (!filePath_) return;
        std::function<std::vector<Record>(const Json&)> decode = [](const Json& json) {
            if (!json.is_array()) throw JsonDecodeError("Expected to decode Array but found another value instead.");
            std::vector<Record> records;
            records.reserve(json.size());
            for (const Json& element : json) records.push_back(Record::fromJson(element, DateForm::iso8601));
            return records;
        };
        auto records = JSONFile::load(*filePath_, decode, &movedAsidePath_);
        if (!records) return;
        // This store never writes two records under one key; should a file hold them, the first one wins.
        for (auto& record : *records) {
            if (values_.contains(record.idempotencyKey())) continue;
            std::string element = encode(record);
            const std::string key = record.idempotencyKey();
            values_.try_emplace(key, Entry{std::move(record), std::move(element)});
        }
    }

    // A known key returns the stored record and drops the value. A new record stays in memory even when
    // writing the file fails (FileError is thrown), so the next successful save writes it too.
    Record save(Value value, const std::string& idempotencyKey) {
        std::lock_guard lock(mutex_);
        auto found = values_.find(idempotencyKey);
        if (found != values_.end()) return found->second.record;
        Record record(idempotencyKey, std::move(value), clock_());
        std::string element = filePath_ ? encode(record) : std::string();
        auto [it, inserted] = values_.try_emplace(idempotencyKey, Entry{std::move(record), std::move(element)});
        persist();
        return it->second.record;
    }

    std::optional<Record> record(const std::string& idempotencyKey) const {
        std::lock_guard lock(mutex_);
        auto found = values_.find(idempotencyKey);
        if (found == values_.end()) return std::nullopt;
        return found->second.record;
    }

    // How many records the store holds; records are never removed, so a new count means new records.
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    // By savedAt, earlier first.
    std::vector<Record> all() const {
        std::lock_guard lock(mutex_);
        std::vector<Record> records;
        records.reserve(values_.size());
        for (const Entry* entry : bySavedAt()) records.push_back(entry->record);
        return records;
    }

    const std::optional<std::string>& filePath() const { return filePath_; }
    // Where an unreadable file was put when this store loaded, if it was.
    const std::optional<std::string>& movedAsidePath() const { return movedAsidePath_; }

private:
    // A record and, for a store with a file, its bytes in that file: records never change, so a save
    // encodes only the new one and copies the rest.
    struct Entry {
        Record record;
        std::string element;
    };

    static std::string encode(const Record& record) {
        return JSONFile::encodeElement(record.toJson(DateForm::iso8601), JSONFileOptions::storedFile());
    }

    // The order of a listing and of the file, without copying a record.
    std::vector<const Entry*> bySavedAt() const {
        std::vector<const Entry*> entries;
        entries.reserve(values_.size());
        for (const auto& [key, entry] : values_) entries.push_back(&entry);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry* a, const Entry* b) { return a->record.savedAt() < b->record.savedAt(); });
        return entries;
    }

    void persist() const {
        if (!filePath_) return;
        std::vector<std::string_view> elements;
        elements.reserve(values_.size());
        for (const Entry* entry : bySavedAt()) elements.emplace_back(entry->element);
        JSONFile::writeEncodedArray(elements, *filePath_, JSONFileOptions::storedFile());
    }

    const std::optional<std::string> filePath_;
    std::optional<std::string> movedAsidePath_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> values_;
};

// The app's store of signed receipts, keyed by the receipt id in upper-case text.
using SignedReceiptStore = ExecutionRecordStore<SignedJobReceipt>;
extern template class ExecutionRecordStore<SignedJobReceipt>;

}  // namespace harbinode
