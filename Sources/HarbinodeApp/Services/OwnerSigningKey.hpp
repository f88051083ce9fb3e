#pragma once
// The owner's signing key as the app gets it for every approval and receipt: the secret-store item (service
// "com.quarn.harbinode.approval", account "owner"), else <data folder>/dev-approval.key imported into it.
// When neither holds a key, a new one is written to dev-approval.key too, so the command line, which signs
// with that file, and the app sign with one key; should another program create the file meanwhile, its key
// wins and is imported.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"

#include <memory>
#include <string>

namespace harbinode {

class OwnerSigningKey {
public:
    static constexpr const char* kService = "com.quarn.harbinode.approval";
    static constexpr const char* kAccount = "owner";
    static constexpr const char* kKeyFileName = "dev-approval.key";

    OwnerSigningKey(std::shared_ptr<SecretStore> secrets, std::string dataFolder);

    // <data folder>/dev-approval.key
    std::string keyFilePath() const;

    // Throws ApprovalKeychainStore::StoreError when the secret store fails or holds no usable key, FileError or
    // CryptoError for the key file (a file of another size than 32 bytes is refused, never replaced).
    CapabilityApprovalSigner signer() const;

private:
    // Creates the key file with a new key, never replacing one: a private temporary file, hard-linked into
    // place. A name already taken leaves that file as it is.
    void createKeyFile() const;

    std::shared_ptr<SecretStore> secrets_;
    std::string dataFolder_;
};

}  // namespace harbinode
