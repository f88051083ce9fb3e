#pragma once
// Secret-store items in this process only, with the statuses of the real store.
#include "HarbinodePlatform/System/SecretStore.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace harbinode {

class InMemorySecretStore final : public SecretStore {
public:
    SecretLookup find(const std::string& service, const std::string& account) override;
    SecretStatus add(const std::string& service, const std::string& account, const Bytes& data) override;
    SecretStatus update(const std::string& service, const std::string& account, const Bytes& data) override;
    SecretStatus remove(const std::string& service, const std::string& account) override;

    // The (service, account) pairs held, in order.
    std::vector<std::pair<std::string, std::string>> itemNames();

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Bytes> items_;
};

}  // namespace harbinode
