#include "HarbinodeCore/Records/ReceiptStore.hpp"

namespace harbinode {

template class ExecutionRecordStore<SignedJobReceipt>;

}  // namespace harbinode
