/*
 * Tests the head commit of a local repository on a paired worker and keeps a signed record of the
 * outcome. Control runs from approval and target to a snapshot and a connection, then through the
 * remote job, whose summary feeds both the printed verdict and the receipt. An exception before
 * the receipt is written ends the run without one; a failing test result is no such error and is
 * signed and stored like a passing one.
 */
#include "harbinode/CommandLineBuildTest.hpp"

#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodeCore/Transport/CommitSnapshot.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeCore/Transport/RemoteSwiftTestJob.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <chrono>
#include <memory>

namespace harbinode {

namespace {

constexpr std::chrono::seconds kJobTimeLimit{1800};
// At 10 seconds apart, the limit of 1800 seconds leaves room for about 180 looks at the job.
constexpr std::chrono::seconds kPollInterval{10};

}  // namespace

// The commit alone tells the files apart, so a second run on the same commit uses the same path.
std::string buildTestReceiptPath(const std::string& dataFolder, const std::string& shortCommit) {
    return dataFolder + "/receipts/build-test-" + shortCommit + ".json";
}

void runBuildTest(CommandLine& line) {
    // Checked before the registry, the repository or the worker is touched; the code below counts
    // on refuse not returning.
    if (!line.has("--approved")) line.refuse("harbinode: owner approval flag is required to build on another Mac", 2);

    const std::string dataFolder = line.dataFolder();
    const Node node = line.pairedTarget(*line.openRegistry());

    const CommitSnapshot snapshot = CommitSnapshot::head(line.value("--repo"), line.processes());
    auto connection = std::make_shared<NodeConnection>(node, dataFolder, line.nodeConnectionServices());
    const std::string sourceMacID = NodeConnection::localNodeID(dataFolder);
    const CapabilityApprovalSigner jobSigner = line.approvalSigner();

    // Made before the run: a receipt that cannot be written would lose up to half an hour of work.
    const std::string receiptPath = buildTestReceiptPath(dataFolder, snapshot.shortCommit());
    createFolders(dataFolder + "/receipts", mode_t(0700));

    const RemoteSwiftTestJob job(snapshot, connection, sourceMacID, jobSigner, line.sharedClock(),
                                 line.sharedProcesses());
    const SwiftTestSummary summary = job.run(kJobTimeLimit, kPollInterval, [&line](const std::string& progress) {
        // Progress may quote the worker's pane.
        line.out() << visibleControlCharacters(progress) << '\n';
        line.out().flush();
    });
    line.out() << (summary.passed ? "passed" : "failed") << ": " << visibleControlCharacters(summary.headline) << '\n';
    line.out().flush();

    // The receipt takes the headline as it came; only the printed copy has its control characters
    // made visible. Its time is read here, after the run.
    const JobReceipt receipt(Uuid::random(), "Build and test " + snapshot.name() + " on " + node.displayName(),
                             sourceMacID, node.displayName(), snapshot.commit(), summary.passed, summary.headline, {},
                             line.clock().now(), std::nullopt, std::nullopt);
    const SignedJobReceipt signedReceipt(receipt, line.approvalSigner());
    JSONFile::writeDocument(signedReceipt.toJson(DateForm::iso8601), receiptPath);
    line.out() << "signed receipt " << signedReceipt.signerFingerprint()
               << " valid=" << (signedReceipt.isValid() ? "true" : "false") << ": " << receiptPath << '\n';
}

}  // namespace harbinode
