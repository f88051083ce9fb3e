/*
 * Lets the owner approve a kind of job in advance, within limits, so that matching requests need
 * no separate approval. A new StandingRule is trimmed, checked and put in a fixed order, then
 * signed over its canonical JSON; SignedStandingRule keeps the rule, key and signature together.
 * StandingRuleBook::check narrows its rules by signature and request, then by expiry, then by the
 * day's runs. It answers with the rule that allows the request or with a sentence saying why
 * approval is needed.
 */
#include "HarbinodeCore/Inbox/StandingRule.hpp"

#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// Both the rule constructor and the book's check ask here, so allowedActions is the one list that
// governs what may be made and what may be matched.
bool isAllowed(RequestPlan::Action action) {
    const auto& allowed = StandingRule::allowedActions();
    return std::find(allowed.begin(), allowed.end(), action) != allowed.end();
}

// Canonical equality makes a composed and a decomposed "é" the same. Machine ids get no such
// leniency: check compares them exactly.
bool sameProjectIgnoringCase(const std::string& a, const std::string& b) {
    return canonicallyEqual(lowercased(a), lowercased(b));
}

// English agreement of "<N> time"; the count is written with digits.
std::string timesPhrase(std::int64_t count) { return std::to_string(count) + (count == 1 ? " time" : " times"); }

}  // namespace

const char* StandingRuleError::what() const noexcept {
    // The figures 50 and 30 days are written out here, while the constructor tests
    // kMaximumRunsPerDay and kLongestLife; a change to either constant needs a change of its
    // sentence.
    switch (kind_) {
    case Kind::actionNotAllowed: return "A standing rule can only allow build-and-test jobs.";
    case Kind::invalidLimit: return "A standing rule allows 1 to 50 runs a day.";
    case Kind::invalidExpiry: return "A standing rule must expire after it is made, and within 30 days.";
    case Kind::missingProject: return "A standing rule must name its project.";
    case Kind::missingSender: return "A standing rule must name at least one Mac that may ask for it.";
    }
    return "The standing rule is not valid.";
}

const std::vector<RequestPlan::Action>& StandingRule::allowedActions() {
    static const std::vector<RequestPlan::Action> allowed{RequestPlan::Action::buildTest};
    return allowed;
}

// Delegating first fills the members, and the checks below then read those. The project is trimmed
// on the way in, so a name of only spaces and tabs ends up empty and is refused as missing. When
// several things are wrong, the first failing check decides the error.
StandingRule::StandingRule(Uuid id, RequestPlan::Action action, std::string project, std::string targetMacID,
                           std::vector<std::string> senderMacIDs, std::int64_t maximumPerDay, Timestamp expiresAt,
                           Timestamp createdAt)
    : StandingRule(Unchecked{}, id, action, trimSpacesAndTabs(project), std::move(targetMacID),
                   std::move(senderMacIDs), maximumPerDay, expiresAt, createdAt) {
    if (!isAllowed(action_)) throw StandingRuleError(StandingRuleError::Kind::actionNotAllowed);
    if (maximumPerDay_ < 1 || maximumPerDay_ > kMaximumRunsPerDay)
        throw StandingRuleError(StandingRuleError::Kind::invalidLimit);
    // The expiry must be strictly later than the creation, while a life of exactly kLongestLife is
    // accepted. Negating the wanted comparisons also refuses a value for which they do not hold
    // for want of an order.
    if (!(expiresAt_ > createdAt_) || !(expiresAt_ - createdAt_ <= kLongestLife))
        throw StandingRuleError(StandingRuleError::Kind::invalidExpiry);
    if (project_.empty()) throw StandingRuleError(StandingRuleError::Kind::missingProject);
    if (senderMacIDs_.empty()) throw StandingRuleError(StandingRuleError::Kind::missingSender);
    // Sorting makes the signed bytes independent of the order given: {"b", "a"} and {"a", "b"} are
    // written alike. Duplicates are kept.
    std::stable_sort(senderMacIDs_.begin(), senderMacIDs_.end(),
                     [](const std::string& a, const std::string& b) { return canonicalLess(a, b); });
}

// Stores the values as given, without trimming, checking or sorting; the public constructor adds
// those steps around it.
StandingRule::StandingRule(Unchecked, Uuid id, RequestPlan::Action action, std::string project,
                           std::string targetMacID, std::vector<std::string> senderMacIDs, std::int64_t maximumPerDay,
                           Timestamp expiresAt, Timestamp createdAt)
    : id_(id),
      action_(action),
      project_(std::move(project)),
      targetMacID_(std::move(targetMacID)),
      senderMacIDs_(std::move(senderMacIDs)),
      maximumPerDay_(maximumPerDay),
      expiresAt_(expiresAt),
      createdAt_(createdAt) {}

// The date form is fixed here whatever form a carrier picks for toJson, so the signed bytes do not
// depend on how the record travels.
Bytes StandingRule::canonicalData() const { return bytesOf(writeJson(toJson(DateForm::iso8601), kCanonicalRaw)); }

// canonicalData is built from this object, so adding, renaming or reformatting a field changes the
// bytes that existing signatures were made over.
Json StandingRule::toJson(DateForm dates) const {
    Json json = Json::object();
    json["id"] = id_.upperString();
    json["action"] = std::string(RequestPlan::rawValue(action_));
    json["project"] = project_;
    json["targetMacID"] = targetMacID_;
    json["senderMacIDs"] = senderMacIDs_;
    json["maximumPerDay"] = maximumPerDay_;
    json["expiresAt"] = encodeDate(expiresAt_, dates);
    json["createdAt"] = encodeDate(createdAt_, dates);
    return json;
}

StandingRule StandingRule::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "StandingRule");
    const auto action = requireRawValue(object, "action", "Action", RequestPlan::actionFromRaw);
    // The unchecked constructor keeps the values as they were read; trimming the project or
    // sorting the senders could alter the bytes the signature covers.
    return StandingRule(Unchecked{}, requireUuid(object, "id"), action, requireString(object, "project"),
                        requireString(object, "targetMacID"), requireStringArray(object, "senderMacIDs"),
                        requireInt64(object, "maximumPerDay"), requireDate(object, "expiresAt", dates),
                        requireDate(object, "createdAt", dates));
}

// The signature is made over rule_, because the parameter has already been moved from; rule_ must
// therefore stay declared before signature_.
SignedStandingRule::SignedStandingRule(StandingRule rule, const CapabilityApprovalSigner& signer)
    : rule_(std::move(rule)),
      signerPublicKey_(signer.publicKeyRepresentation()),
      signature_(signer.signature(rule_.canonicalData())) {}

// Takes the three parts as they come and verifies nothing; that waits until isValid is called.
SignedStandingRule::SignedStandingRule(StandingRule rule, Bytes signerPublicKey, Bytes signature)
    : rule_(std::move(rule)), signerPublicKey_(std::move(signerPublicKey)), signature_(std::move(signature)) {}

// Shows only that the enclosed key signed this rule, not whose key it is; the book compares the
// key with the owner's itself. The bytes are worked out afresh from the rule on every call.
bool SignedStandingRule::isValid() const {
    return ed25519IsValidPublicKey(signerPublicKey_) && ed25519Verify(signerPublicKey_, rule_.canonicalData(), signature_);
}

Json SignedStandingRule::toJson(DateForm dates) const {
    return signedRecordJson("rule", rule_.toJson(dates), signerPublicKey_, signature_);
}

SignedStandingRule SignedStandingRule::fromJson(const Json& value, DateForm dates) {
    return signedRecordFromJson<SignedStandingRule, StandingRule>(value, "SignedStandingRule", "rule", dates);
}

StandingRuleBook::StandingRuleBook(Bytes ownerPublicKey, std::vector<SignedStandingRule> rules,
                                   DateFormatter formatDate)
    : ownerPublicKey_(std::move(ownerPublicKey)), rules_(std::move(rules)), formatDate_(std::move(formatDate)) {}

StandingRuleBook::Decision StandingRuleBook::check(const StandingRuleRequest& request, Timestamp now,
                                                   const RunCounter& runsToday) const {
    // Decided before the rules are looked at, so no rule in the book can open the way for another
    // action.
    if (!isAllowed(request.action)) return Decision::needsApproval(kStandingRuleOnlyBuildTest);

    std::vector<const StandingRule*> matching;
    for (const SignedStandingRule& signedRule : rules_) {
        // Only the owner's key counts; a rule signed by anyone else is skipped without a word.
        if (signedRule.signerPublicKey() != ownerPublicKey_ || !signedRule.isValid()) continue;
        const StandingRule& rule = signedRule.rule();
        const auto& senders = rule.senderMacIDs();
        if (rule.action() == request.action && sameProjectIgnoringCase(rule.project(), request.project) &&
            rule.targetMacID() == request.targetMacID &&
            std::find(senders.begin(), senders.end(), request.senderMacID) != senders.end())
            matching.push_back(&rule);
    }
    if (matching.empty()) return Decision::needsApproval(kStandingRuleNoneCovers);

    std::vector<const StandingRule*> live;
    // A rule whose expiry equals now has already expired.
    for (const StandingRule* rule : matching)
        if (rule->expiresAt() > now) live.push_back(rule);

    if (!live.empty()) {
        std::int64_t largestLimit = 0;
        for (const StandingRule* rule : live) {
            // Runs are counted for each rule separately, and rules are tried in the book's order.
            // With limits 3 and 5 and counts 3 and 4, the first is used up and the second allows
            // the request.
            if (runsToday(*rule) < rule->maximumPerDay()) return Decision::allowed(*rule);
            largestLimit = std::max(largestLimit, rule->maximumPerDay());
        }
        // Every live rule is used up here. The largest single limit is quoted, not the sum: limits
        // 3 and 5 give "5 times".
        return Decision::needsApproval(request.project + " already ran " + timesPhrase(largestLimit) +
                                       " today under its standing rule, the daily limit.");
    }
    // matching cannot be empty at this point, so front() is valid. With several expired rules, the
    // sentence gives the latest expiry date.
    Timestamp latest = matching.front()->expiresAt();
    for (const StandingRule* rule : matching) latest = std::max(latest, rule->expiresAt());
    return Decision::needsApproval("The standing rule for " + request.project + " on this Mac expired on " +
                                   formatDate_(latest) + ".");
}

}  // namespace harbinode
