#pragma once
// Short English texts to be read aloud: one sentence per receipt, and a roundup of recent jobs per Mac.
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <string>
#include <vector>

namespace harbinode {

// "<title> passed." or "<title> failed. <message>." when the trimmed message is one line of
// at most 120 characters (no "." added after ".", "!" or "?"); otherwise
// "<title> failed. Open the receipt for details."
std::string spokenResult(const JobReceipt& receipt);

namespace ReceiptRoundup {

// The receipts finished within [now - window, now], counted per Mac (canonically equal names
// together, in code-point order). The texts say "24 hours" whatever the window.
std::string spoken(const std::vector<JobReceipt>& receipts, Timestamp now, double window);

}  // namespace ReceiptRoundup

}  // namespace harbinode
