/*
 * Asks an outside program whether a command may run and turns its answer into a receipt or an
 * exception. DcgSafetyGuard finds the program, runs it within limits on time and output, and
 * decodes what it prints; a failure on the way becomes an unavailable error, and only a recognised
 * word yields a receipt. GuardedTmuxAdapter flattens a tmux command into text for whichever guard
 * it was given. A block is an ordinary receipt from DcgSafetyGuard and becomes an exception only
 * in the adapter.
 */
#include "HarbinodeCore/Inbox/SafetyGuard.hpp"

#include "HarbinodeCore/Tmux/TmuxCommandRenderer.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <array>
#include <utility>

namespace harbinode {

namespace {

constexpr std::array<std::pair<SafetyDecision, std::string_view>, 3> kDecisions{{
    {SafetyDecision::allow, "allow"},
    {SafetyDecision::block, "block"},
    {SafetyDecision::unavailable, "unavailable"},
}};

// Names the provider in receipts, is the text of the error when the program cannot be found or
// started, and stands in for a missing rule id in the adapter.
constexpr const char* kProvider = "dcg";
constexpr const char* kInvalidJSON = "dcg returned invalid JSON";
constexpr const char* kNoDecision = "dcg returned no decision";
// This text and the next spell out kTimeLimit and kOutputLimit, so they must change together with
// those constants.
constexpr const char* kTooSlow = "dcg did not answer within 10 seconds.";
constexpr const char* kTooLong = "dcg printed more than 64 KiB.";

// Every field is optional so that an object without a decision still decodes; check then reports
// it as no decision, not as invalid JSON.
struct DcgDecisionPayload {
    std::optional<std::string> decision;
    std::optional<std::string> ruleID;
    std::optional<std::string> explanation;
};

// The second key is read only when the first is absent or null; a present value that is not a string fails.
std::optional<std::string> stringUnderEither(const Json& object, std::string_view first, std::string_view second) {
    if (auto value = optionalString(object, first)) return value;
    return optionalString(object, second);
}

// Lets parsing and type errors escape; check catches them and gives them one common text.
DcgDecisionPayload decodePayload(const std::string& output) {
    const Json json = parseJson(output);
    const Json& object = requireObject(json, "DcgDecisionPayload");
    DcgDecisionPayload payload;
    payload.decision = optionalString(object, "decision");
    payload.ruleID = stringUnderEither(object, "ruleID", "rule_id");
    payload.explanation = stringUnderEither(object, "explanation", "reason");
    return payload;
}

}  // namespace

std::string_view rawValue(SafetyDecision decision) {
    for (const auto& [c, raw] : kDecisions)
        if (c == decision) return raw;
    return {};
}

std::optional<SafetyDecision> safetyDecisionFromRaw(std::string_view raw) {
    for (const auto& [c, r] : kDecisions)
        if (r == raw) return c;
    return std::nullopt;
}

Json SafetyReceipt::toJson(DateForm dates) const {
    Json json = Json::object();
    json["provider"] = provider;
    json["decision"] = std::string(rawValue(decision));
    if (ruleID) json["ruleID"] = *ruleID;
    if (explanation) json["explanation"] = *explanation;
    json["generatedAt"] = encodeDate(generatedAt, dates);
    return json;
}

SafetyReceipt SafetyReceipt::fromJson(const Json& value, DateForm dates) {
    const Json& object = requireObject(value, "SafetyReceipt");
    const auto decision = requireRawValue(object, "decision", "SafetyDecision", safetyDecisionFromRaw);
    // The values are matched by position, so they must follow the order of the fields in
    // SafetyReceipt.
    return SafetyReceipt{requireString(object, "provider"), decision, optionalString(object, "ruleID"),
                         optionalString(object, "explanation"), requireDate(object, "generatedAt", dates)};
}

// The description is built from text_, since the parameter has been moved from by then. This
// relies on kind_ and text_ being declared before description_.
SafetyGuardError::SafetyGuardError(Kind kind, std::string text)
    : kind_(kind),
      text_(std::move(text)),
      description_((kind_ == Kind::unavailable ? "Safety provider unavailable: " : "Command blocked by safety policy: ") +
                   text_) {}

// The runner and the clock are held by reference and must outlive the guard; the environment is
// its own copy.
DcgSafetyGuard::DcgSafetyGuard(ProcessRunner& runner, Environment environment, const Clock& clock)
    : runner_(runner), environment_(std::move(environment)), clock_(clock) {}

SafetyReceipt DcgSafetyGuard::check(const std::string& command) const {
    const auto program = ExecutableLocator::locate("dcg", environment_);
    if (!program) throw SafetyGuardError::unavailable(kProvider);

    ProcessRequest request;
    request.executable = *program;
    // The command travels as a single argument, so its spaces and quotes reach the checker
    // unsplit.
    request.arguments = {"test", "--format", "json", command};
    request.environment = environment_;
    request.stdinMode = StdinMode::null;
    request.stdoutMode = StdoutMode::capture;
    request.stderrMode = StderrMode::toStdout;  // anything on standard error spoils the JSON, as it should
    request.outputLimit = kOutputLimit;
    request.timeout = kTimeLimit;
    const ProcessResult result = runner_.run(request);
    // These three checks come before decoding, because output that was cut short may not be the
    // whole answer. When a run is both truncated and timed out, the length is what gets reported.
    if (!result.launched) throw SafetyGuardError::unavailable(kProvider);
    if (result.outputTruncated) throw SafetyGuardError::unavailable(kTooLong);
    if (result.timedOut) throw SafetyGuardError::unavailable(kTooSlow);

    // The exit status is not looked at: the answer is what the checker printed.
    DcgDecisionPayload payload;
    try {
        payload = decodePayload(result.output);
    } catch (const std::exception&) {
        throw SafetyGuardError::unavailable(kInvalidJSON);
    }
    if (!payload.decision) throw SafetyGuardError::unavailable(kNoDecision);
    // Case is ignored, so "DENY" blocks. A word outside the two lists, such as "warn", is treated
    // as no decision and never as an allow.
    const std::string decision = lowercased(*payload.decision);
    SafetyDecision decided;
    if (decision == "allow" || decision == "allowed") decided = SafetyDecision::allow;
    else if (decision == "deny" || decision == "block" || decision == "blocked") decided = SafetyDecision::block;
    else throw SafetyGuardError::unavailable(kNoDecision);

    return SafetyReceipt{kProvider, decided, payload.ruleID, payload.explanation, clock_.now()};
}

// Lists {"a", "b"} and {"c"} become "a b && c"; no invocations give an empty text. Arguments are
// joined as they are, without added quoting.
std::string GuardedTmuxAdapter::commandText(const TmuxCommand& command) {
    const std::vector<TmuxInvocation> invocations = TmuxCommandRenderer::invocations(command);
    std::string text;
    for (std::size_t i = 0; i < invocations.size(); ++i) {
        if (i > 0) text += " && ";
        const std::vector<std::string>& arguments = invocations[i].arguments;
        for (std::size_t j = 0; j < arguments.size(); ++j) {
            if (j > 0) text += ' ';
            text += arguments[j];
        }
    }
    return text;
}

SafetyReceipt GuardedTmuxAdapter::check(const TmuxCommand& command) const {
    SafetyReceipt receipt = guardProvider_.check(commandText(command));
    // Testing for anything other than allow also stops an unavailable receipt, which another guard
    // may return instead of throwing.
    if (receipt.decision != SafetyDecision::allow) throw SafetyGuardError::blocked(receipt.ruleID.value_or(kProvider));
    return receipt;
}

}  // namespace harbinode
