#pragma once
// A signed receipt's record read straight from its bytes in signed-receipts.json, without the general JSON parser:
// a year of receipts is a hundred megabytes, and the parser builds a value of every key and string before the
// record is made of them. Only the exact bytes the store's writer makes for a record are read this way, so keeping
// those bytes is the same as writing the record again; every other form is left to the parser.
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

struct StoredReceiptRecord {
    std::string idempotencyKey;
    SignedJobReceipt receipt;
    Timestamp savedAt;
};

// `element` as one element of the store's array holds it (pretty, sorted keys, "\/", ISO-8601 dates, at the
// array's depth). Absent when it is anything else, valid JSON or not: the parser then reads it, or says why not.
std::optional<StoredReceiptRecord> readStoredReceiptRecord(std::string_view element);

}  // namespace harbinode
