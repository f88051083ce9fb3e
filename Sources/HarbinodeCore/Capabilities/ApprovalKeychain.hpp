#pragma once
// Where the owner's approval key lives: a secret-store item, a raw key file, and on a worker the pinned
// public key from the environment or a file.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodePlatform/System/SecretStore.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <cstdint>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>

namespace harbinode {

// A key file of exactly 32 raw private-key bytes, created with mode 0600 from its first byte.
class FileApprovalIdentityStore {
public:
    explicit FileApprovalIdentityStore(std::string filePath) : filePath_(std::move(filePath)) {}

    const std::string& filePath() const { return filePath_; }

    // The key in the file, or a new key written to a new file (missing folders created with default modes).
    // Throws FileError for file problems and CryptoError for a file that is not 32 bytes.
    CapabilityApprovalSigner signer() const;

private:
    std::string filePath_;
};

class ApprovalKeychainStore {
public:
    // Each case has a text of its own; values compare by case and status.
    class StoreError : public std::runtime_error {
    public:
        enum class Kind { keychain, unavailable, invalidKey };

        static StoreError keychain(std::int32_t status) { return StoreError(Kind::keychain, status); }
        static StoreError unavailable() { return StoreError(Kind::unavailable, 0); }
        static StoreError invalidKey() { return StoreError(Kind::invalidKey, 0); }

        Kind kind() const { return kind_; }
        std::int32_t status() const { return status_; }  // keychain only

        bool operator==(const StoreError& other) const { return kind_ == other.kind_ && status_ == other.status_; }

    private:
        StoreError(Kind kind, std::int32_t status);
        static std::string description(Kind kind, std::int32_t status);
        Kind kind_;
        std::int32_t status_;
    };

    // Statuses reported through `keychain`, as the keychain numbers them.
    static constexpr std::int32_t kStatusSuccess = 0;
    static constexpr std::int32_t kStatusItemNotFound = -25300;
    static constexpr std::int32_t kStatusDuplicateItem = -25299;

    ApprovalKeychainStore(std::string service, std::shared_ptr<SecretStore> secrets);

    const std::string& service() const { return service_; }

    // The account's key, created and stored when there is none. Throws StoreError.
    CapabilityApprovalSigner signer(const std::string& account) const;
    // The account's key; else the key of an existing file, copied in (the file stays); else a new key.
    // Throws StoreError, or the key file's FileError/CryptoError.
    CapabilityApprovalSigner signer(const std::string& account, const std::string& importingFrom) const;
    // Writes the private key under the account, replacing any earlier value. Throws StoreError.
    void store(const CapabilityApprovalSigner& signer, const std::string& account) const;
    // Pins a worker's public key under "<service>.trusted-workers"; the first key pinned for an id stays.
    void pin(const Bytes& publicKey, const std::string& workerID) const;

private:
    std::optional<CapabilityApprovalSigner> existingSigner(const std::string& account) const;

    std::string service_;
    std::shared_ptr<SecretStore> secrets_;
};

namespace ApprovalVerifierConfiguration {
// The environment value, decoded untrimmed and strictly, when it gives exactly 32 bytes; otherwise the text of
// the file (a regular file; a link or a FIFO counts as missing), trimmed, when it gives exactly 32 bytes;
// otherwise absent. Never throws.
std::optional<Bytes> publicKeyData(const std::optional<std::string>& environmentValue, const std::string& filePath);
}  // namespace ApprovalVerifierConfiguration

namespace ApprovalIdentityLocation {
// <home>/.harbinode/dev-approval.key
std::string developmentDefault(const std::string& homeDirectory);
}  // namespace ApprovalIdentityLocation

}  // namespace harbinode
