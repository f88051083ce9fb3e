#pragma once
// The two subcommands that post events to another machine's event receiver: a link check (event) and
// a finished unit of work carried as a transfer record (transfer).
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "harbinode/CommandLineTool.hpp"

#include <string>

namespace harbinode {

void runEvent(CommandLine& line);
void runTransfer(CommandLine& line);

// A proposed transfer from this machine, as a product manager, to a builder.
TransferRecord proposedTransfer(std::string idempotencyKey, std::string capability, std::string summary,
                                std::string sourceMacID, Timestamp now);

}  // namespace harbinode
