/*
 * Gives out a signer for the owner's key, first making a key file when neither the file nor the
 * secret store has one. The lookup and the import are left to ApprovalKeychainStore, so signer()
 * has to create the file before it asks the store.
 */
#include "HarbinodeApp/Services/OwnerSigningKey.hpp"

#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

namespace harbinode {

OwnerSigningKey::OwnerSigningKey(std::shared_ptr<SecretStore> secrets, std::string dataFolder)
    : secrets_(std::move(secrets)), dataFolder_(std::move(dataFolder)) {}

std::string OwnerSigningKey::keyFilePath() const { return dataFolder_ + "/" + kKeyFileName; }

CapabilityApprovalSigner OwnerSigningKey::signer() const {
    // Any status other than itemNotFound, such as a failing store, creates nothing: a new key
    // beside one that merely could not be read would split the owner's identity.
    const std::string file = keyFilePath();
    // Only a key that exists nowhere is made here; the store then imports the file like any other.
    if (!fileExists(file) && secrets_->find(kService, kAccount).status.kind == SecretStatus::Kind::itemNotFound)
        createKeyFile();
    return ApprovalKeychainStore(kService, secrets_).signer(kAccount, file);
}

void OwnerSigningKey::createKeyFile() const {
    createFolders(dataFolder_, 0700);
    const std::string file = keyFilePath();
    // The random suffix keeps two programs creating a key at once from sharing a temporary file.
    const std::string temporary = file + ".new-" + Uuid::random().upperString();
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    writeSecretFile(temporary, stringOf(key.rawRepresentation()), /*createParentFolders=*/false);
    try {
        // Linking comes after the complete write, so a reader of the final name cannot find half a
        // key.
        linkFile(temporary, file);
    } catch (...) {
        // The temporary name holds the private key too, so it is removed on failure as well as on
        // success.
        removeFile(temporary);
        throw;
    }
    removeFile(temporary);
}

}  // namespace harbinode
