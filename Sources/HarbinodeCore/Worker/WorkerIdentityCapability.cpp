/*
 * Turns a provisioning request into a capability request, and its outcome into a receipt. Both
 * take the worker identifier from the same request, so proposal and receipt name the same worker.
 */
#include "HarbinodeCore/Worker/WorkerIdentityCapability.hpp"

namespace harbinode {

CapabilityRequest WorkerIdentityProvisionCapability::propose(const WorkerIdentityProvisionRequest& request) const {
    CapabilityRequest proposed;
    proposed.capability = identifier;
    proposed.requestedAccess = requiredAccess;
    // Limits the proposal to this one worker's machine.
    proposed.scope = ResourceScope::machine(request.workerID().rawValue());
    // Copied even when false; the proposal is still built.
    proposed.ownerApproved = request.ownerApproved();
    proposed.operation = identifier;
    return proposed;
}

WorkerIdentityProvisionReceipt WorkerIdentityProvisionCapability::receipt(const WorkerIdentityProvisionRequest& request,
                                                                          bool installed, bool restarted,
                                                                          std::string message) const {
    return WorkerIdentityProvisionReceipt(request.workerID(), installed, restarted, std::move(message));
}

}  // namespace harbinode
