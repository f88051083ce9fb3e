/*
 * Loads, creates, imports and saves the owner's Ed25519 approval key, and reads the pinned public
 * key on a worker. The secret store is asked first; a key file is read only when the account has
 * no item, and its key is then copied into the store. A missing item is the one result that leads
 * to a new key, while other store failures are thrown as StoreError. The worker side works
 * differently: it tries the environment value, then a file, and reports failure as an absent
 * value.
 */
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <utility>

namespace harbinode {

namespace {

constexpr std::size_t kKeyLength = 32;

// Turns a store status into the matching StoreError and never returns, which lets callers use it
// as the end of a path. Success and failure leave the switch and are thrown with the raw status
// code.
[[noreturn]] void fail(const SecretStatus& status) {
    switch (status.kind) {
    case SecretStatus::Kind::unavailable:
        throw ApprovalKeychainStore::StoreError::unavailable();
    case SecretStatus::Kind::itemNotFound:
        throw ApprovalKeychainStore::StoreError::keychain(ApprovalKeychainStore::kStatusItemNotFound);
    case SecretStatus::Kind::duplicateItem:
        throw ApprovalKeychainStore::StoreError::keychain(ApprovalKeychainStore::kStatusDuplicateItem);
    case SecretStatus::Kind::success:
    case SecretStatus::Kind::failure:
        break;
    }
    throw ApprovalKeychainStore::StoreError::keychain(status.code);
}

}  // namespace

// --- Key file -----------------------------------------------------------------------------------

CapabilityApprovalSigner FileApprovalIdentityStore::signer() const {
    // An unreadable key file (a FIFO, a folder, anything too long to be a key) throws: never replaced by a new key.
    if (auto contents = readSafeFileIfExists(filePath_, kOneLineFileRule)) {
        return CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(bytesOf(*contents)));
    }
    // Reached only when no file exists. The key is written before it is returned, so if the write
    // throws, no caller is left holding a key that was not saved.
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    writeSecretFile(filePath_, stringOf(key.rawRepresentation()), /*createParentFolders=*/true);
    return CapabilityApprovalSigner(std::move(key));
}

// --- Secret store -------------------------------------------------------------------------------

ApprovalKeychainStore::StoreError::StoreError(Kind kind, std::int32_t status)
    : std::runtime_error(description(kind, status)), kind_(kind), status_(status) {}

// Static because the constructor calls it to build the runtime_error base, before kind_ and
// status_ are initialised.
std::string ApprovalKeychainStore::StoreError::description(Kind kind, std::int32_t status) {
    switch (kind) {
    case Kind::keychain:
        return "The keyring did not read or store the owner's approval key (status " + std::to_string(status) +
               "): check that the keyring is unlocked.";
    case Kind::unavailable:
        return "No keyring answers here (no Secret Service on the session bus), so the owner's approval key cannot "
               "be read from it or kept in it.";
    case Kind::invalidKey:
        return "The keyring item for the owner's approval key does not hold a 32-byte Ed25519 private key.";
    }
    return "The keyring failed.";
}

ApprovalKeychainStore::ApprovalKeychainStore(std::string service, std::shared_ptr<SecretStore> secrets)
    : service_(std::move(service)), secrets_(std::move(secrets)) {}

// Separates "no key yet" from "could not look". Callers create and store a key on nullopt, so an
// unavailable store must throw instead; otherwise a new key could take the place of the one
// already kept.
std::optional<CapabilityApprovalSigner> ApprovalKeychainStore::existingSigner(const std::string& account) const {
    const SecretLookup found = secrets_->find(service_, account);
    switch (found.status.kind) {
    case SecretStatus::Kind::success:
        // Success without data is still an error, reported with status 0, so the message reads
        // "(status 0)".
        if (!found.data) throw StoreError::keychain(kStatusSuccess);
        if (found.data->size() != kKeyLength) throw StoreError::invalidKey();
        try {
            return CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(*found.data));
        } catch (const CryptoError&) {
            throw StoreError::invalidKey();
        }
    case SecretStatus::Kind::itemNotFound:
        return std::nullopt;
    default:
        // fail() does not return, so control cannot run off the end of this function.
        fail(found.status);
    }
}

// A new key is stored before it is handed out; if store() throws, the caller gets no signer and
// the generated key is dropped.
CapabilityApprovalSigner ApprovalKeychainStore::signer(const std::string& account) const {
    if (auto existing = existingSigner(account)) return *existing;
    CapabilityApprovalSigner created(Ed25519PrivateKey::generate());
    store(created, account);
    return created;
}

CapabilityApprovalSigner ApprovalKeychainStore::signer(const std::string& account,
                                                       const std::string& importingFrom) const {
    if (auto existing = existingSigner(account)) return *existing;
    // This test is needed because FileApprovalIdentityStore::signer() would write a new key file
    // when none exists. Without a file, the one-argument overload looks the account up again and
    // creates the key in the secret store alone.
    if (!fileExists(importingFrom)) return signer(account);
    CapabilityApprovalSigner imported = FileApprovalIdentityStore(importingFrom).signer();
    store(imported, account);
    return imported;
}

// Tries add first and turns to update only on duplicateItem; any other status throws. If the item
// disappears between the two calls, update can answer itemNotFound, which reaches the caller as
// status -25300.
void ApprovalKeychainStore::store(const CapabilityApprovalSigner& signer, const std::string& account) const {
    const Bytes key = signer.privateKeyRepresentation();
    const SecretStatus added = secrets_->add(service_, account, key);
    if (added.kind == SecretStatus::Kind::success) return;
    if (added.kind != SecretStatus::Kind::duplicateItem) fail(added);
    const SecretStatus updated = secrets_->update(service_, account, key);
    if (updated.kind != SecretStatus::Kind::success) fail(updated);
}

void ApprovalKeychainStore::pin(const Bytes& publicKey, const std::string& workerID) const {
    const SecretStatus added = secrets_->add(service_ + ".trusted-workers", workerID, publicKey);
    // A duplicate counts as done, with no update as in store(), and that is what keeps the first
    // pinned key in place.
    if (added.kind == SecretStatus::Kind::success || added.kind == SecretStatus::Kind::duplicateItem) return;
    fail(added);
}

// --- Worker side --------------------------------------------------------------------------------

std::optional<Bytes> ApprovalVerifierConfiguration::publicKeyData(const std::optional<std::string>& environmentValue,
                                                                  const std::string& filePath) {
    if (environmentValue) {
        auto decoded = base64Decode(*environmentValue);
        // 32 bytes are 44 base64 characters including one "=". A value that does not decode, or
        // decodes to another length, is not an error here: the search goes on to the file.
        if (decoded && decoded->size() == kKeyLength) return decoded;
    }
    std::optional<std::string> text;
    try {
        // A regular file only: a FIFO would hold the agent, a link could point at a device.
        text = readSafeFileIfExists(filePath, kWorkerSettingRule);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    // Trimmed before decoding, unlike the environment value, so the newline an editor leaves at
    // the end of the file does no harm.
    auto decoded = base64Decode(trimWhitespaceAndNewlines(repairUtf8(*text)));
    if (decoded && decoded->size() == kKeyLength) return decoded;
    return std::nullopt;
}

std::string ApprovalIdentityLocation::developmentDefault(const std::string& homeDirectory) {
    std::string path = homeDirectory;
    // "/home/a" and "/home/a/" both give "/home/a/.harbinode/dev-approval.key"; an empty home
    // gives "/.harbinode/dev-approval.key".
    if (path.empty() || path.back() != '/') path += '/';
    return path + ".harbinode/dev-approval.key";
}

}  // namespace harbinode
