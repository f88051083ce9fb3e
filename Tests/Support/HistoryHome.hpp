#pragma once
// A data folder with a year of history in it, as the app would have left it: signed receipts, paired nodes, and an
// agent inbox of answered requests with a few open ones. Every file is made with the project's own encoders
// (records, receipts, requests, outcomes) and written straight to disk, without a save per record, so even 50,000
// receipts or 30,000 requests take seconds. Only the newest receipts are signed over their own bytes; the others
// carry a signature of the same size (nothing checks them while loading, and signing all would take a minute).
#include "HarbinodeCore/Inbox/AgentJobRequest.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace harbinode::testing {

struct HistoryHome {
    // `count` signed receipts of build-and-test runs in signed-receipts.json, one every few minutes up to `newest`,
    // saved in that order.
    static void writeReceipts(const std::string& dataFolder, std::size_t count, Timestamp newest);
    // `count` paired nodes in targets.json.
    static void writeNodes(const std::string& dataFolder, std::size_t count);
    // `answered` requests spread over the year before `now`, each with its outcome (most finished with a receipt,
    // some declined or rejected), and `open` requests filed in the minutes before `now` without one. Returns the
    // open ones in the order the inbox gives them (oldest first).
    static std::vector<AgentJobRequest> writeInbox(const std::string& dataFolder, std::size_t answered,
                                                   std::size_t open, Timestamp now);
};

}  // namespace harbinode::testing
