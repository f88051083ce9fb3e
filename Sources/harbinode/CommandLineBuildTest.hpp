#pragma once
// build-test: the tests of the current commit of a local Swift package, run on a paired worker through the
// remote build-and-test job, and the signed receipt of the result kept as a file of the data folder.
#include "harbinode/CommandLineTool.hpp"

#include <string>

namespace harbinode {

void runBuildTest(CommandLine& line);

// <data folder>/receipts/build-test-<short commit>.json
std::string buildTestReceiptPath(const std::string& dataFolder, const std::string& shortCommit);

}  // namespace harbinode
