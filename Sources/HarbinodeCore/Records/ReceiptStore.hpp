#pragma once
// Idempotent results: each value is saved once under its key; saving again hands back the first record.
// In memory, or in one JSON file (pretty, sorted keys, ISO-8601 dates, "\/") rewritten on every new record.
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/JsonArrayElements.hpp"
#include "HarbinodePlatform/Values/JsonArrayWriter.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harbinode {

// Value: an immutable record with `Json toJson(DateForm) const` and `static Value fromJson(const Json&, DateForm)`.
template <typename Value>
class ExecutionRecord;

// A record read straight from its bytes in the store's file, when they are exactly what the store writes; absent
// otherwise, and the JSON parser reads it. Values without such a reader are always parsed.
template <typename Value>
std::optional<ExecutionRecord<Value>> readStoredRecord(std::string_view) {
    return std::nullopt;
}
template <>
std::optional<ExecutionRecord<SignedJobReceipt>> readStoredRecord<SignedJobReceipt>(std::string_view element);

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

    // Without a file the store lives in memory only. With one, it loads the file, of any owner, up to
    // `fileLimit` bytes (the bound its saves keep to); a missing file starts empty. One that is not a file or
    // cannot be decoded is set aside first; a file it could not read whole (larger than the bound, a read error)
    // is left as it is and never written over (see loadProblem). Never throws. `clock` stamps each savedAt.
    ExecutionRecordStore(std::optional<std::string> filePath, Clock clock, std::size_t fileLimit = kStoredFileLimit)
        : filePath_(std::move(filePath)), clock_(std::move(clock)), fileLimit_(fileLimit) {
        if (!filePath_) return;
        const SafeFileRule rule{fileLimit_, SafeFileLinks::toRegularFile, SafeFileOwner::anyone};
        JSONFileText file = JSONFile::readText(*filePath_, rule);
        loadProblem_ = std::move(file.problem);
        if (file.text) {
            std::string reason;
            try {
                loadRecords(*file.text);
            } catch (const JsonDecodeError& error) {
                reason = error.what();
            } catch (const nlohmann::json::exception& error) {
                reason = error.what();
            }
            if (!reason.empty()) {
                values_.clear();
                elementBytes_ = 0;
                loadProblem_ = JSONFile::setAside(*filePath_, *filePath_ + ": " + reason);
            }
        }
    }

    // A known key returns the stored record and drops the value. A save that would make the file pass its bound
    // (StoredFileTooLarge), or write over a file the store left unread, is refused before anything changes. A new
    // record stays in memory even when writing the file fails (FileError is thrown), so the next successful save
    // writes it too.
    Record save(Value value, const std::string& idempotencyKey) {
        std::lock_guard lock(mutex_);
        auto found = values_.find(idempotencyKey);
        if (found != values_.end()) return found->second.record;
        Record record(idempotencyKey, std::move(value), clock_());
        std::string element;
        if (filePath_) {
            JSONFile::requireNothingLeftUnread(*filePath_, loadProblem_);
            element = encode(record);
            if (JsonArrayWriter::arrayBytes(kStoredFile, elementBytes_ + element.size(), values_.size() + 1) >
                fileLimit_)
                throw StoredFileTooLarge(*filePath_, fileLimit_);
        }
        elementBytes_ += element.size();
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

    // Runs `look` over the records by savedAt, earlier first, without copying them, and returns what it returns:
    // a year of receipts is listed once, not copied twice. Runs under the store's lock; `look` must not use the
    // store.
    template <typename Look>
    auto look(Look look) const {
        std::lock_guard lock(mutex_);
        std::vector<const Record*> records;
        records.reserve(values_.size());
        for (const Entry* entry : bySavedAt()) records.push_back(&entry->record);
        return look(std::as_const(records));
    }

    const std::optional<std::string>& filePath() const { return filePath_; }
    // Why a file that was there did not load: set aside (and where), or left as it is.
    const std::optional<StoredFileProblem>& loadProblem() const { return loadProblem_; }
    // Where an unreadable file was put when this store loaded, if it was.
    std::optional<std::string> movedAsidePath() const {
        return loadProblem_ ? loadProblem_->setAsidePath : std::nullopt;
    }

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

    // The file's records, element by element: one in the store's own form is read from its bytes and keeps them,
    // any other is parsed and encoded again. Throws JsonDecodeError (or a JSON type error) when one does not decode.
    void loadRecords(const std::string& text) {
        const auto elements = jsonArrayElements(text);
        if (!elements) {
            // Not one array by the scan's reading: the parser says why, or reads a form the scan leaves to it.
            const Json json = parseJson(text);
            if (!json.is_array()) throw JsonDecodeError("Expected to decode Array but found another value instead.");
            for (const Json& element : json) add(Record::fromJson(element, DateForm::iso8601), std::nullopt);
            return;
        }
        // Each element reads on its own, so a long file is read on several threads, a stretch of it each.
        std::vector<std::optional<Entry>> read(elements->size());
        std::vector<std::exception_ptr> failures(elements->size());
        const auto readStretch = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                try {
                    const std::string_view element = (*elements)[i];
                    if (auto record = readStoredRecord<Value>(element)) {
                        read[i].emplace(Entry{std::move(*record), std::string(element)});
                    } else {
                        Record parsed = Record::fromJson(parseJson(element), DateForm::iso8601);
                        std::string bytes = encode(parsed);
                        read[i].emplace(Entry{std::move(parsed), std::move(bytes)});
                    }
                } catch (...) {
                    failures[i] = std::current_exception();
                    return;  // the file is set aside whatever the rest holds
                }
            }
        };
        constexpr std::size_t kStretch = 2000;
        const std::size_t threads =
            std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, read.size() / kStretch + 1});
        const std::size_t each = (read.size() + threads - 1) / threads;
        std::vector<std::thread> running;
        for (std::size_t t = 1; t < threads; ++t)
            running.emplace_back(readStretch, std::min(t * each, read.size()), std::min((t + 1) * each, read.size()));
        readStretch(0, std::min(each, read.size()));
        for (std::thread& thread : running) thread.join();
        // The first element that does not decode says why, as a parse of the whole file would.
        for (const std::exception_ptr& failure : failures)
            if (failure) std::rethrow_exception(failure);
        for (std::optional<Entry>& entry : read) add(std::move(entry->record), std::move(entry->element));
    }

    // This store never writes two records under one key; should a file hold them, the first one wins.
    void add(Record record, std::optional<std::string> bytes) {
        if (values_.contains(record.idempotencyKey())) return;
        std::string element = bytes ? std::move(*bytes) : encode(record);
        elementBytes_ += element.size();
        const std::string key = record.idempotencyKey();
        values_.try_emplace(key, Entry{std::move(record), std::move(element)});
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
        JSONFileOptions options = JSONFileOptions::storedFile();
        options.limit = fileLimit_;
        JSONFile::writeEncodedArray(elements, *filePath_, options);
    }

    const std::optional<std::string> filePath_;
    std::optional<StoredFileProblem> loadProblem_;
    const Clock clock_;
    const std::size_t fileLimit_;
    std::size_t elementBytes_ = 0;  // of every record's bytes in the file
    mutable std::mutex mutex_;
    std::map<std::string, Entry> values_;
};

// The app's store of signed receipts, keyed by the receipt id in upper-case text.
using SignedReceiptStore = ExecutionRecordStore<SignedJobReceipt>;
extern template class ExecutionRecordStore<SignedJobReceipt>;

}  // namespace harbinode
