/*
 * Instantiates the record store's template here for signed job receipts.
 */
#include "HarbinodeCore/ReceiptStore.hpp"

namespace harbinode {

template class ExecutionRecordStore<SignedJobReceipt>;

}  // namespace harbinode
