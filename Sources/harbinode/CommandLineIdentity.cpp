/*
 * Each command gets a key from its store or signer and prints the public part with a newline: the
 * SSH key in OpenSSH form, the approval key as base64.
 */
#include "harbinode/CommandLineIdentity.hpp"

#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

namespace harbinode {

void runSSHIdentity(CommandLine& line) {
    const SSHDevelopmentIdentityStore store(line.value("--ssh-key-file"));
    line.out() << store.openSSHPublicKey() << '\n';
}

void runIdentity(CommandLine& line) {
    // --account wins over --key-file and --approval-account.
    const CapabilityApprovalSigner signer =
        line.has("--account") ? line.keychainSigner(line.value("--account")) : line.approvalSigner();
    line.out() << base64Encode(signer.publicKeyRepresentation()) << '\n';
}

}  // namespace harbinode
