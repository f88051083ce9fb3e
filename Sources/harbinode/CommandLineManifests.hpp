#pragma once
// The three subcommands about machine manifests: collect this machine's (export) or another's over SSH
// (validate) into a file, and compare two manifest files into a handoff receipt (receipt).
#include "harbinode/CommandLineTool.hpp"

namespace harbinode {

void runExport(CommandLine& line);
void runValidate(CommandLine& line);
void runReceipt(CommandLine& line);

}  // namespace harbinode
