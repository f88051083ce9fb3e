/*
 * Keeps secrets in a map keyed by service and account together, and reports the outcome of each
 * lookup or change as a status. Adding and updating are strictly apart: adding refuses a key
 * already present, updating refuses one that is missing. Each method holds the one mutex
 * throughout, so threads can share a store.
 */
#include "Support/Fakes/InMemorySecretStore.hpp"

namespace harbinode {

SecretLookup InMemorySecretStore::find(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) return {{SecretStatus::Kind::itemNotFound, 0}, std::nullopt};
    return {{SecretStatus::Kind::success, 0}, found->second};
}

SecretStatus InMemorySecretStore::add(const std::string& service, const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    // Leaves the stored bytes untouched when the key exists, so a duplicate never overwrites.
    auto [it, inserted] = items_.try_emplace({service, account}, data);
    return inserted ? SecretStatus{SecretStatus::Kind::success, 0} : SecretStatus{SecretStatus::Kind::duplicateItem, 0};
}

SecretStatus InMemorySecretStore::update(const std::string& service, const std::string& account, const Bytes& data) {
    std::lock_guard lock(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) return {SecretStatus::Kind::itemNotFound, 0};
    found->second = data;
    return {SecretStatus::Kind::success, 0};
}

SecretStatus InMemorySecretStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    // The map's erase returns how many items went, 0 or 1, which serves as the condition.
    return items_.erase({service, account}) ? SecretStatus{SecretStatus::Kind::success, 0}
                                            : SecretStatus{SecretStatus::Kind::itemNotFound, 0};
}

std::vector<std::pair<std::string, std::string>> InMemorySecretStore::itemNames() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> names;
    // The map is sorted by service, then account.
    for (const auto& item : items_) names.push_back(item.first);
    return names;
}

}  // namespace harbinode
