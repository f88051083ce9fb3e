#pragma once
// Asks the person at the computer to prove they are its owner before an approval leaves the app.
// On Linux polkit decides, through the authentication agent of the desktop session, for the action
// "com.quarn.harbinode.approve" (Sources/HarbinodeApp/Resources/com.quarn.harbinode.policy, auth_self).
// Every doubt fails closed: no polkit, no agent, an unknown action, a cancel or a time-out is not "confirmed".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace harbinode {

enum class OwnerAuthentication {
    confirmed,    // the owner proved it
    declined,     // refused, cancelled or dismissed by the owner, or no agent could ask
    unavailable,  // nobody to ask: no bus, no polkit, unknown action, an error or no answer in time
};

// "confirmed", "declined", "unavailable": for logs and tests.
const char* describe(OwnerAuthentication outcome);

class OwnerAuthenticator {
public:
    using Completion = std::function<void(OwnerAuthentication)>;

    virtual ~OwnerAuthenticator() = default;
    // Starts one question and returns at once; `completion` runs exactly once, later, on the caller's thread
    // (which runs a Qt event loop). `reason` says what is being approved where the platform can show it.
    virtual void authenticate(const std::string& reason, Completion completion) = 0;
};

inline constexpr const char* kOwnerApprovalAction = "com.quarn.harbinode.approve";

// org.freedesktop.PolicyKit1.Authority.CheckAuthorization with user interaction allowed, for this process's
// own bus name. Polkit shows the action's message from the policy file: callers other than root may not pass
// their own text, so `reason` is not sent.
class PolkitOwnerAuthenticator final : public OwnerAuthenticator {
public:
    // The system bus, or the bus at `busAddress` (tests). `answerWithin` bounds the owner's time to answer;
    // after it the question is cancelled and the outcome is unavailable.
    explicit PolkitOwnerAuthenticator(std::optional<std::string> busAddress = std::nullopt,
                                      std::string actionID = kOwnerApprovalAction,
                                      std::chrono::milliseconds answerWithin = std::chrono::minutes(5));
    ~PolkitOwnerAuthenticator() override;

    void authenticate(const std::string& reason, Completion completion) override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace harbinode
