/*
 * Checks the capability that asks for a worker's identity key to be installed. propose turns a
 * provision request into a general CapabilityRequest for the permission evaluator, and receipt
 * pairs the request's worker with the outcome it is given. Neither decides anything: approval and
 * outcome are passed through.
 */
#include "HarbinodeCore/Worker/WorkerIdentityCapability.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

TEST(WorkerIdentityProvisionCapability, Constants) {
    EXPECT_STREQ(WorkerIdentityProvisionCapability::identifier, "worker.identity.provision");
    EXPECT_EQ(WorkerIdentityProvisionCapability::requiredAccess, AccessLevel::administrator);
}

TEST(WorkerIdentityProvisionCapability, ProposeBuildsTheAdministratorRequest) {
    const WorkerIdentityProvisionCapability capability;
    // Approval is copied, not required: an unapproved request is still proposed. The worker's id
    // becomes the machine scope.
    for (bool approved : {true, false}) {
        const WorkerIdentityProvisionRequest request(WorkerID("mac-b"), Bytes(32, 1), approved);
        const CapabilityRequest proposed = capability.propose(request);
        EXPECT_EQ(proposed.capability, "worker.identity.provision");
        EXPECT_EQ(proposed.requestedAccess, AccessLevel::administrator);
        EXPECT_EQ(proposed.scope, ResourceScope::machine("mac-b"));
        EXPECT_EQ(proposed.ownerApproved, approved);
        EXPECT_EQ(proposed.operation, "worker.identity.provision");
    }
    // The shipped worker grant covers tmux only, so this request is refused there.
    const CapabilityPermissionEvaluator worker(CapabilityPermissionEvaluator::shippedGrants());
    // Uses an approved request on purpose: the owner's approval does not make up for a missing
    // grant.
    const auto decision =
        worker.evaluate(capability.propose(WorkerIdentityProvisionRequest(WorkerID("mac-b"), Bytes(32, 1), true)));
    EXPECT_EQ(decision, PermissionDecision::denied(kNoGrantDenial));
}

TEST(WorkerIdentityProvisionCapability, ReceiptCarriesTheRequestWorkerAndOutcomeUnchanged) {
    const WorkerIdentityProvisionCapability capability;
    const WorkerIdentityProvisionRequest request(WorkerID("mac-b"), Bytes(32, 1), true);
    // The two flags differ, so swapping them would show, and the empty message must not be
    // replaced by a default text.
    const auto receipt = capability.receipt(request, false, true, "");
    EXPECT_EQ(receipt, WorkerIdentityProvisionReceipt(WorkerID("mac-b"), false, true, ""));
}

}  // namespace
}  // namespace harbinode
