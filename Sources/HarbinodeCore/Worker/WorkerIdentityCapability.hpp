#pragma once
// Provisioning a worker's identity as a capability of its own: administrator access, owner approval flag.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodeCore/Worker/WorkerIdentityModels.hpp"

#include <string>

namespace harbinode {

class WorkerIdentityProvisionCapability {
public:
    static constexpr const char* identifier = "worker.identity.provision";
    static constexpr AccessLevel requiredAccess = AccessLevel::administrator;

    WorkerIdentityProvisionCapability() = default;

    // capability and operation "worker.identity.provision", administrator access, the machine scope
    // of the worker identifier, and the request's owner-approval flag. Not evaluated here.
    CapabilityRequest propose(const WorkerIdentityProvisionRequest& request) const;

    // The request's worker with the given outcome, unchanged.
    WorkerIdentityProvisionReceipt receipt(const WorkerIdentityProvisionRequest& request, bool installed,
                                           bool restarted, std::string message) const;
};

}  // namespace harbinode
