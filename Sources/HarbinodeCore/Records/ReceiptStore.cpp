/*
 * Ties signed receipts into the generic store: an element of the file is read from its bytes where
 * possible, and the store's template is compiled once, here.
 */
#include "HarbinodeCore/Records/ReceiptStore.hpp"

#include "HarbinodeCore/Records/StoredReceiptReader.hpp"

namespace harbinode {

template <>
std::optional<ExecutionRecord<SignedJobReceipt>> readStoredRecord<SignedJobReceipt>(std::string_view element) {
    auto read = readStoredReceiptRecord(element);
    if (!read) return std::nullopt;
    return ExecutionRecord<SignedJobReceipt>(std::move(read->idempotencyKey), std::move(read->receipt), read->savedAt);
}

template class ExecutionRecordStore<SignedJobReceipt>;

}  // namespace harbinode
