#pragma once
// The owner's signed, time-limited permission for one kind of job to run on one machine without asking each
// time, and the book that decides whether such a rule covers an incoming job.
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Inbox/RequestPlan.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace harbinode {

// Validation failures, in the order the checks run, each with a text that names the rule broken.
class StandingRuleError : public std::exception {
public:
    enum class Kind { actionNotAllowed, invalidLimit, invalidExpiry, missingProject, missingSender };

    explicit StandingRuleError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const StandingRuleError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

class StandingRule {
public:
    static constexpr std::int64_t kMaximumRunsPerDay = 50;
    static constexpr double kLongestLife = 2592000;  // 30 days, in seconds
    static const std::vector<RequestPlan::Action>& allowedActions();  // build-test only

    // Checks action, limit, expiry, project and senders in that order (StandingRuleError). Keeps the project
    // trimmed of spaces and tabs and the senders sorted; the rest as given.
    StandingRule(Uuid id, RequestPlan::Action action, std::string project, std::string targetMacID,
                 std::vector<std::string> senderMacIDs, std::int64_t maximumPerDay, Timestamp expiresAt,
                 Timestamp createdAt);

    const Uuid& id() const { return id_; }
    RequestPlan::Action action() const { return action_; }
    const std::string& project() const { return project_; }
    const std::string& targetMacID() const { return targetMacID_; }
    const std::vector<std::string>& senderMacIDs() const { return senderMacIDs_; }
    std::int64_t maximumPerDay() const { return maximumPerDay_; }
    Timestamp expiresAt() const { return expiresAt_; }
    Timestamp createdAt() const { return createdAt_; }

    // The signed bytes: compact, sorted keys, "/" unescaped, ISO-8601 dates in whole seconds.
    Bytes canonicalData() const;

    Json toJson(DateForm dates) const;
    // Taken as stored: no validation. Throws JsonDecodeError.
    static StandingRule fromJson(const Json& value, DateForm dates);

    bool operator==(const StandingRule&) const = default;

private:
    struct Unchecked {};
    StandingRule(Unchecked, Uuid id, RequestPlan::Action action, std::string project, std::string targetMacID,
                 std::vector<std::string> senderMacIDs, std::int64_t maximumPerDay, Timestamp expiresAt,
                 Timestamp createdAt);

    Uuid id_;
    RequestPlan::Action action_;
    std::string project_;
    std::string targetMacID_;
    std::vector<std::string> senderMacIDs_;
    std::int64_t maximumPerDay_;
    Timestamp expiresAt_;
    Timestamp createdAt_;
};

class SignedStandingRule {
public:
    // Signs the rule's canonical bytes with the owner's approval key; signing errors pass through.
    SignedStandingRule(StandingRule rule, const CapabilityApprovalSigner& signer);
    // As carried; nothing is checked.
    SignedStandingRule(StandingRule rule, Bytes signerPublicKey, Bytes signature);

    const StandingRule& rule() const { return rule_; }
    const Bytes& signerPublicKey() const { return signerPublicKey_; }
    const Bytes& signature() const { return signature_; }

    // Untouched since the holder of the carried key signed it; says nothing about whose key that is.
    bool isValid() const;

    Json toJson(DateForm dates) const;
    static SignedStandingRule fromJson(const Json& value, DateForm dates);  // throws JsonDecodeError

    bool operator==(const SignedStandingRule&) const = default;

private:
    StandingRule rule_;
    Bytes signerPublicKey_;
    Bytes signature_;
};

struct StandingRuleRequest {
    RequestPlan::Action action = RequestPlan::Action::unknown;
    std::string project;
    std::string targetMacID;
    std::string senderMacID;

    bool operator==(const StandingRuleRequest&) const = default;
};

class StandingRuleBook {
public:
    class Decision {
    public:
        enum class Kind { allowed, needsApproval };

        static Decision allowed(StandingRule rule) { return Decision(std::move(rule)); }
        static Decision needsApproval(std::string reason) { return Decision(std::move(reason)); }

        Kind kind() const { return rule_ ? Kind::allowed : Kind::needsApproval; }
        const std::optional<StandingRule>& rule() const { return rule_; }  // allowed only
        const std::string& reason() const { return reason_; }              // needsApproval only

        bool operator==(const Decision&) const = default;

    private:
        explicit Decision(StandingRule rule) : rule_(std::move(rule)) {}
        explicit Decision(std::string reason) : reason_(std::move(reason)) {}
        std::optional<StandingRule> rule_;
        std::string reason_;
    };

    using RunCounter = std::function<std::int64_t(const StandingRule&)>;
    using DateFormatter = std::function<std::string(Timestamp)>;

    // The expiry date in a refusal is written by `formatDate`: the user's locale and time zone by default.
    StandingRuleBook(Bytes ownerPublicKey, std::vector<SignedStandingRule> rules,
                     DateFormatter formatDate = [](Timestamp t) { return formatAbbreviatedDate(t); });

    const Bytes& ownerPublicKey() const { return ownerPublicKey_; }
    const std::vector<SignedStandingRule>& rules() const { return rules_; }

    // Only rules signed by the owner's key count. The first live matching rule with runs left today allows the
    // job; otherwise the reason says why not (no rule, daily limit reached, or expired). Never fails.
    Decision check(const StandingRuleRequest& request, Timestamp now, const RunCounter& runsToday) const;

private:
    Bytes ownerPublicKey_;
    std::vector<SignedStandingRule> rules_;
    DateFormatter formatDate_;
};

inline constexpr const char* kStandingRuleOnlyBuildTest = "Only build and test jobs can run under a standing rule.";
inline constexpr const char* kStandingRuleNoneCovers = "No standing rule covers this job.";

}  // namespace harbinode
