#pragma once
// Makes a capability request safe to retry: under one idempotency key a request is executed once,
// reported as still running, replayed from its receipt, or refused when the key belongs to another
// request. Everything stays in memory; nothing is removed or expires.
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

class CapabilityRequestIdempotencyKeyError : public std::exception {
public:
    enum class Kind { invalidValue };

    explicit CapabilityRequestIdempotencyKeyError(Kind kind = Kind::invalidValue) noexcept : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;  // the rule the key broke

    bool operator==(const CapabilityRequestIdempotencyKeyError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// 1 to 128 bytes; first byte an ASCII letter or digit; the rest ASCII letters, digits, "-", "." or "_";
// no "..". Kept exactly as given.
class CapabilityRequestIdempotencyKey {
public:
    static constexpr std::size_t kMaximumBytes = 128;

    explicit CapabilityRequestIdempotencyKey(std::string rawValue);  // throws CapabilityRequestIdempotencyKeyError
    static CapabilityRequestIdempotencyKey make(std::string rawValue) {
        return CapabilityRequestIdempotencyKey(std::move(rawValue));
    }

    static bool isValid(std::string_view text);

    const std::string& rawValue() const { return rawValue_; }

    // Valid keys are ASCII, so byte comparison is text comparison.
    auto operator<=>(const CapabilityRequestIdempotencyKey&) const = default;

private:
    std::string rawValue_;
};

template <typename Receipt>
struct CapabilityRequestBeginDecision {
    enum class Kind { replay, execute, inFlight, collision };

    Kind kind;
    std::optional<Receipt> receipt;  // the stored receipt, present only for replay

    static CapabilityRequestBeginDecision replay(Receipt r) { return {Kind::replay, std::move(r)}; }
    static CapabilityRequestBeginDecision execute() { return {Kind::execute, std::nullopt}; }
    static CapabilityRequestBeginDecision inFlight() { return {Kind::inFlight, std::nullopt}; }
    static CapabilityRequestBeginDecision collision() { return {Kind::collision, std::nullopt}; }
};

enum class CapabilityRequestCompletionDecision { recorded, unknownKey, requestMismatch, alreadyCompleted };

// Operations run one at a time. Requests compare with their own equality; receipts are never compared.
template <typename Request, typename Receipt>
class CapabilityRequestIdempotencyGate {
public:
    using BeginDecision = CapabilityRequestBeginDecision<Receipt>;

    CapabilityRequestIdempotencyGate() = default;
    CapabilityRequestIdempotencyGate(const CapabilityRequestIdempotencyGate&) = delete;
    CapabilityRequestIdempotencyGate& operator=(const CapabilityRequestIdempotencyGate&) = delete;

    BeginDecision begin(const CapabilityRequestIdempotencyKey& key, const Request& request) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(key);
        if (it == states_.end()) {
            states_.emplace(key, State{request, std::nullopt});
            return BeginDecision::execute();
        }
        const State& state = it->second;
        if (!(state.request == request)) return BeginDecision::collision();
        if (state.receipt) return BeginDecision::replay(*state.receipt);
        return BeginDecision::inFlight();
    }

    CapabilityRequestCompletionDecision complete(const CapabilityRequestIdempotencyKey& key, const Request& request,
                                                 const Receipt& receipt) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = states_.find(key);
        if (it == states_.end()) return CapabilityRequestCompletionDecision::unknownKey;
        State& state = it->second;
        if (!(state.request == request)) return CapabilityRequestCompletionDecision::requestMismatch;
        // The first receipt is final; a later one is dropped.
        if (state.receipt) return CapabilityRequestCompletionDecision::alreadyCompleted;
        state.receipt = receipt;
        return CapabilityRequestCompletionDecision::recorded;
    }

    // For inspection: how many keys the gate holds.
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return states_.size();
    }

private:
    // In flight while the receipt is absent; completed once it is present.
    struct State {
        Request request;
        std::optional<Receipt> receipt;
    };

    mutable std::mutex mutex_;
    std::map<CapabilityRequestIdempotencyKey, State> states_;
};

}  // namespace harbinode

template <>
struct std::hash<harbinode::CapabilityRequestIdempotencyKey> {
    std::size_t operator()(const harbinode::CapabilityRequestIdempotencyKey& key) const noexcept {
        return std::hash<std::string>{}(key.rawValue());
    }
};
template <>
struct std::hash<harbinode::CapabilityRequestIdempotencyKeyError> {
    std::size_t operator()(const harbinode::CapabilityRequestIdempotencyKeyError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.kind()));
    }
};
