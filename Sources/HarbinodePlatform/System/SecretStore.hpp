#pragma once
// Generic-password items kept by the system's secret store, found by service and account.
// On Linux the Secret Service (gnome-keyring and the like) through libsecret.
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace harbinode {

struct SecretStatus {
    enum class Kind {
        success,
        itemNotFound,
        duplicateItem,  // only from add
        unavailable,    // no secret service answers (no session bus, no service, headless)
        failure,        // anything else; `code` carries the platform's code
    };
    Kind kind = Kind::success;
    std::int32_t code = 0;

    bool operator==(const SecretStatus&) const = default;
};

struct SecretLookup {
    SecretStatus status;
    std::optional<Bytes> data;  // present only on success, and only when the item's secret could be read
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // success with the item's bytes, itemNotFound, unavailable or failure.
    virtual SecretLookup find(const std::string& service, const std::string& account) = 0;
    // Creates the item; duplicateItem when one exists already (left unchanged).
    virtual SecretStatus add(const std::string& service, const std::string& account, const Bytes& data) = 0;
    // Replaces the bytes of an existing item; itemNotFound when there is none.
    virtual SecretStatus update(const std::string& service, const std::string& account, const Bytes& data) = 0;
    virtual SecretStatus remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service over D-Bus. Each call blocks on the session bus (bounded by D-Bus's call timeout).
// Secrets travel as binary values with their explicit length.
class LibsecretStore final : public SecretStore {
public:
    SecretLookup find(const std::string& service, const std::string& account) override;
    SecretStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
    SecretStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
    SecretStatus remove(const std::string& service, const std::string& account) override;
};

// The platform's secret store (a LibsecretStore on Linux).
std::shared_ptr<SecretStore> systemSecretStore();

}  // namespace harbinode
