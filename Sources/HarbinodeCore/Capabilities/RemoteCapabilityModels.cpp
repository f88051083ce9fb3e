/*
 * Holds the rules, JSON forms and equality of the records that describe a remote capability call,
 * plus an in-memory registry of capability availability. Values built in code go through a public
 * constructor or a make function that checks sizes, patterns and combinations of fields, and
 * throws RemoteCapabilityModelError on a breach. Values read from JSON go through fromJson, which
 * checks shape and types but does not run those rules again, so a decoded record can hold text
 * that a constructor would refuse. Requests, responses and receipts nest the smaller records and
 * delegate to their toJson, fromJson and operator==. A request, its response and its receipt can
 * be matched by requestID, capabilityID and target, but nothing here compares them across types.
 */
#include "HarbinodeCore/Capabilities/RemoteCapabilityModels.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// One to six segments joined by dots, in lower-case letters and digits. The first segment must
// start with a letter, while later ones may start with a digit: "node.2fa" matches, but "a..b",
// "Node.run" and "a.b.c.d.e.f.g" (seven segments) do not.
constexpr std::string_view kCapabilityIDPattern = R"(^[a-z][a-z0-9]*(\.[a-z0-9]+){0,5}$)";
// Dots, underscores and hyphens are allowed after the first character, so "1.0-beta" matches while
// "-beta" and empty text do not.
constexpr std::string_view kBoundedIdentifierPattern = R"(^[A-Za-z0-9][A-Za-z0-9_.-]*$)";
// The identifier alphabet plus a colon, again not in first place: "job:42" matches and ":42" does
// not.
constexpr std::string_view kTicketPattern = R"(^[A-Za-z0-9][A-Za-z0-9_.:-]*$)";
// Stricter than an identifier at the start, since a digit may not come first: "1st" is refused
// here although the identifier pattern takes it.
constexpr std::string_view kParameterNamePattern = R"(^[A-Za-z][A-Za-z0-9_.-]*$)";
// At least one letter, digit, underscore or hyphen. The characters "+", "/" and "=" do not match,
// so a digest in padded standard Base64 may be refused.
constexpr std::string_view kDigestPattern = R"(^[A-Za-z0-9_-]+$)";

// The single exit for broken value rules in this file. Being noreturn, it lets checks be written
// as plain guards, with the code after a guard relying on the rule. Since each caller gets the
// same kind, the exception does not tell which rule failed.
[[noreturn]] void invalidValue() {
    throw RemoteCapabilityModelError(RemoteCapabilityModelError::Kind::invalidValue);
}

bool isBoundedIdentifier(std::string_view text) {
    // The length is tested first, so the pattern matcher does not run on oversized text. Length
    // counts bytes, which equals characters for accepted text because the pattern is ASCII. Empty
    // text passes the length test but fails the pattern.
    return text.size() <= RemoteTargetIdentity::kMaximumFieldBytes && matchesWholePattern(text, kBoundedIdentifierPattern);
}

// A detail is free text apart from three limits: not empty, within the byte limit, and free of
// line feeds, so "disk full" passes and "disk\nfull" fails. Non-ASCII characters count as several
// bytes toward the limit.
bool isValidDetail(std::string_view detail) {
    if (detail.empty()) return false;
    if (detail.size() > RemoteCapabilityFailure::kMaximumDetailBytes) return false;
    return detail.find('\n') == std::string_view::npos;
}

Json tableToJson(const RemoteTextTable& table) {
    // Starting from an explicit object makes an empty table encode as an empty object, which
    // tableFromJson needs when it reads the value back.
    Json object = Json::object();
    for (const auto& [name, value] : table) object[name] = value;
    return object;
}

RemoteTextTable tableFromJson(const Json& object, std::string_view key) {
    const Json& value = requireKey(object, key);
    // This must come before the loop, because it.key() has meaning just for the members of an
    // object.
    requireObject(value, key);
    RemoteTextTable table;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // The entry's own name is passed as the label for its value, rather than the name of the
        // whole table. Names and values are copied without length or pattern checks; those belong
        // to the public constructors of the request and response.
        table[it.key()] = stringValue(it.value(), it.key());
    }
    return table;
}

// Two absent failures are equal, and an absent one differs from a present one. Once presence is
// known to match, testing a alone is enough before both are dereferenced.
bool sameOptionalFailure(const std::optional<RemoteCapabilityFailure>& a,
                         const std::optional<RemoteCapabilityFailure>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// Turns a null pointer from optionalValue into "no failure". A value that is found must decode
// fully as a failure; a malformed one is not treated as absent.
std::optional<RemoteCapabilityFailure> optionalFailure(const Json& object, std::string_view key) {
    const Json* value = optionalValue(object, key);
    if (!value) return std::nullopt;
    return RemoteCapabilityFailure::fromJson(*value);
}

}  // namespace

// Returns string literals, so the pointer stays valid after the exception object is gone and
// nothing is allocated, as noexcept requires. The return after the switch covers a kind_ value
// outside the listed enumerators.
const char* RemoteCapabilityModelError::what() const noexcept {
    switch (kind_) {
    case Kind::invalidValue: return "A remote capability record holds a value outside its rules.";
    case Kind::duplicateCapability: return "The remote capability is registered already.";
    case Kind::unsupportedCapability: return "The remote capability is not supported here.";
    }
    return "The remote capability record is not valid.";
}

// --- RemoteCapabilityID --------------------------------------------------------------------

RemoteCapabilityID::RemoteCapabilityID(std::string rawValue) : rawValue_(std::move(rawValue)) {
    // The checks read rawValue_ because the parameter has already been moved from. Throwing here
    // means no object comes into being.
    if (rawValue_.size() > kMaximumBytes) invalidValue();
    if (!matchesWholePattern(rawValue_, kCapabilityIDPattern)) invalidValue();
}

Json RemoteCapabilityID::toJson() const {
    Json object = Json::object();
    object["rawValue"] = rawValue_;
    return object;
}

// Uses the Unchecked constructor, so neither the byte limit nor the pattern is applied to the
// decoded text. A missing "rawValue" is left to requireString.
RemoteCapabilityID RemoteCapabilityID::fromJson(const Json& json) {
    requireObject(json, "RemoteCapabilityID");
    return RemoteCapabilityID(Unchecked{}, requireString(json, "rawValue"));
}

// Uses sameText rather than plain string equality. The std::hash specialisation at the end of the
// file must agree with it: two IDs that are equal here have to hash alike, or lookups in unordered
// containers would miss them.
bool RemoteCapabilityID::operator==(const RemoteCapabilityID& other) const { return sameText(rawValue_, other.rawValue_); }

// --- RemoteTargetIdentity ------------------------------------------------------------------

RemoteTargetIdentity::RemoteTargetIdentity(std::string id, std::string productID, std::string protocolVersion)
    : id_(std::move(id)), productID_(std::move(productID)), protocolVersion_(std::move(protocolVersion)) {
    // The three fields share one rule and one length limit. The version is therefore plain
    // identifier text: "2.1" is accepted and "2.1 beta" is refused because of the space.
    if (!isBoundedIdentifier(id_)) invalidValue();
    if (!isBoundedIdentifier(productID_)) invalidValue();
    if (!isBoundedIdentifier(protocolVersion_)) invalidValue();
}

Json RemoteTargetIdentity::toJson() const {
    Json object = Json::object();
    object["id"] = id_;
    object["productID"] = productID_;
    object["protocolVersion"] = protocolVersion_;
    return object;
}

// Requires all three strings but does not apply isBoundedIdentifier. The three requireString calls
// are function arguments, whose evaluation order C++ leaves open, so do not rely on which missing
// key is reported first.
RemoteTargetIdentity RemoteTargetIdentity::fromJson(const Json& json) {
    requireObject(json, "RemoteTargetIdentity");
    return RemoteTargetIdentity(Unchecked{}, requireString(json, "id"), requireString(json, "productID"),
                                requireString(json, "protocolVersion"));
}

bool RemoteTargetIdentity::operator==(const RemoteTargetIdentity& other) const {
    return sameText(id_, other.id_) && sameText(productID_, other.productID_) &&
           sameText(protocolVersion_, other.protocolVersion_);
}

// --- RemoteExecutionAuthority --------------------------------------------------------------

RemoteExecutionAuthority RemoteExecutionAuthority::make(const std::optional<std::string>& ownerApprovedTicket) {
    if (!ownerApprovedTicket) return none();
    const std::string& ticket = *ownerApprovedTicket;
    if (ticket.size() > kMaximumTicketBytes) invalidValue();
    if (!matchesWholePattern(ticket, kTicketPattern)) invalidValue();
    return ownerApproved(ticket);
}

// Lets callers tell the cases apart without reading case_: nullopt stands for none, so an empty
// ticket_ is not exposed as if it were a ticket.
std::optional<std::string> RemoteExecutionAuthority::ticket() const {
    if (case_ == Case::ownerApproved) return ticket_;
    return std::nullopt;
}

// The case name becomes the key of the one-key form, and the ticket is written for ownerApproved
// alone. The names and the "ticket" key must stay in step with fromJson.
Json RemoteExecutionAuthority::toJson() const {
    if (case_ == Case::none) return encodeOneKey("none");
    Json payload = Json::object();
    payload["ticket"] = ticket_;
    return encodeOneKey("ownerApproved", std::move(payload));
}

RemoteExecutionAuthority RemoteExecutionAuthority::fromJson(const Json& json) {
    // Only the two listed case names are offered to decodeOneKey, so after the test for "none" the
    // remaining case is ownerApproved and its payload can be read. The limits in make are not run
    // on the decoded ticket.
    const OneKeyCase found = decodeOneKey(json, {"none", "ownerApproved"});
    if (found.name == "none") return none();
    return ownerApproved(requireString(*found.payload, "ticket"));
}

bool RemoteExecutionAuthority::operator==(const RemoteExecutionAuthority& other) const {
    if (case_ != other.case_) return false;
    // Tickets matter for ownerApproved alone. The cases are known to be equal by now, so testing
    // this object's case covers both.
    return case_ == Case::none || sameText(ticket_, other.ticket_);
}

// --- RemoteTransportAvailability -----------------------------------------------------------

RemoteTransportAvailability RemoteTransportAvailability::make(bool isAvailable,
                                                              const std::optional<std::string>& reason) {
    // The flag and the reason must agree. Available with a reason is refused, even if that reason
    // is an empty string, because presence is what is tested. Unavailable needs a reason that is
    // present, not empty and within the byte limit.
    if (isAvailable) {
        if (reason) invalidValue();
        return available();
    }
    // The order of the terms matters: !reason short-circuits before the optional is dereferenced.
    if (!reason || reason->empty() || reason->size() > kMaximumReasonBytes) invalidValue();
    return unavailable(*reason);
}

std::optional<std::string> RemoteTransportAvailability::reason() const {
    if (case_ == Case::unavailable) return reason_;
    return std::nullopt;
}

Json RemoteTransportAvailability::toJson() const {
    if (case_ == Case::available) return encodeOneKey("available");
    Json payload = Json::object();
    payload["reason"] = reason_;
    return encodeOneKey("unavailable", std::move(payload));
}

// Follows the same pattern as the authority record: "available" needs no payload field,
// "unavailable" needs a "reason" string, and the limits in make are not applied to it.
RemoteTransportAvailability RemoteTransportAvailability::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"available", "unavailable"});
    if (found.name == "available") return available();
    return unavailable(requireString(*found.payload, "reason"));
}

bool RemoteTransportAvailability::operator==(const RemoteTransportAvailability& other) const {
    if (case_ != other.case_) return false;
    return case_ == Case::available || sameText(reason_, other.reason_);
}

// --- RemoteCapabilityFailure ---------------------------------------------------------------

namespace {

// The names that fromJson accepts are built from this table. A new kind has to be added both here
// and in caseName: if it is missing here, it can still be encoded but its JSON cannot be decoded.
constexpr RemoteCapabilityFailure::Kind kAllFailureKinds[] = {
    RemoteCapabilityFailure::Kind::targetUnavailable,
    RemoteCapabilityFailure::Kind::authenticationUnavailable,
    RemoteCapabilityFailure::Kind::hostIdentityMismatch,
    RemoteCapabilityFailure::Kind::protocolVersionMismatch,
    RemoteCapabilityFailure::Kind::malformedFrame,
    RemoteCapabilityFailure::Kind::frameTooLarge,
    RemoteCapabilityFailure::Kind::unsupportedCapability,
    RemoteCapabilityFailure::Kind::approvalRequired,
    RemoteCapabilityFailure::Kind::approvalExpired,
    RemoteCapabilityFailure::Kind::approvalMismatched,
    RemoteCapabilityFailure::Kind::approvalConsumed,
    RemoteCapabilityFailure::Kind::idempotencyCollision,
    RemoteCapabilityFailure::Kind::deadlineExceeded,
    RemoteCapabilityFailure::Kind::remoteHandlerFailure,
    RemoteCapabilityFailure::Kind::verificationFailure,
    RemoteCapabilityFailure::Kind::manualModeRequired,
};

}  // namespace

// Text passed for a kind without detail is dropped and detail_ stays empty. kind_ is set in the
// initializer list so that it is in place before hasDetail() is asked in the body. The detail
// rules are not checked here; the two factories below do that before calling.
RemoteCapabilityFailure::RemoteCapabilityFailure(Kind kind, std::string detail) : kind_(kind) {
    if (hasDetail()) detail_ = std::move(detail);
}

// The detail is validated before it is moved into the private constructor, so a refused text
// throws before any failure object exists.
RemoteCapabilityFailure RemoteCapabilityFailure::remoteHandlerFailure(std::string detail) {
    if (!isValidDetail(detail)) invalidValue();
    return RemoteCapabilityFailure(Kind::remoteHandlerFailure, std::move(detail));
}

RemoteCapabilityFailure RemoteCapabilityFailure::verificationFailure(std::string detail) {
    if (!isValidDetail(detail)) invalidValue();
    return RemoteCapabilityFailure(Kind::verificationFailure, std::move(detail));
}

std::optional<std::string> RemoteCapabilityFailure::detail() const {
    if (hasDetail()) return detail_;
    return std::nullopt;
}

// These names are the keys of the JSON form, so changing one makes previously stored or sent
// failures unreadable. The views point at string literals and stay valid for the life of the
// program, which lets fromJson collect them in a vector.
std::string_view RemoteCapabilityFailure::caseName(Kind kind) {
    switch (kind) {
    case Kind::targetUnavailable: return "targetUnavailable";
    case Kind::authenticationUnavailable: return "authenticationUnavailable";
    case Kind::hostIdentityMismatch: return "hostIdentityMismatch";
    case Kind::protocolVersionMismatch: return "protocolVersionMismatch";
    case Kind::malformedFrame: return "malformedFrame";
    case Kind::frameTooLarge: return "frameTooLarge";
    case Kind::unsupportedCapability: return "unsupportedCapability";
    case Kind::approvalRequired: return "approvalRequired";
    case Kind::approvalExpired: return "approvalExpired";
    case Kind::approvalMismatched: return "approvalMismatched";
    case Kind::approvalConsumed: return "approvalConsumed";
    case Kind::idempotencyCollision: return "idempotencyCollision";
    case Kind::deadlineExceeded: return "deadlineExceeded";
    case Kind::remoteHandlerFailure: return "remoteHandlerFailure";
    case Kind::verificationFailure: return "verificationFailure";
    case Kind::manualModeRequired: return "manualModeRequired";
    }
    // Reached just for a value outside the listed enumerators. A new kind left out of the switch
    // would end up here and be encoded under the wrong name.
    return "targetUnavailable";
}

Json RemoteCapabilityFailure::toJson() const {
    // Kinds without detail are encoded by name alone, which is why fromJson asks hasDetail()
    // before it looks for a "detail" key.
    if (!hasDetail()) return encodeOneKey(caseName(kind_));
    Json payload = Json::object();
    payload["detail"] = detail_;
    return encodeOneKey(caseName(kind_), std::move(payload));
}

RemoteCapabilityFailure RemoteCapabilityFailure::fromJson(const Json& json) {
    std::vector<std::string_view> names;
    for (Kind kind : kAllFailureKinds) names.push_back(caseName(kind));
    // decodeOneKey picks the case by name, and the loop then turns that name back into its Kind by
    // a second pass over the same table.
    const OneKeyCase found = decodeOneKey(json, names);
    for (Kind kind : kAllFailureKinds) {
        if (caseName(kind) != found.name) continue;
        // The object is created first so that its own hasDetail() can decide whether a payload
        // field is needed. The detail is then assigned directly, bypassing isValidDetail, so a
        // decoded detail may be empty or span lines.
        RemoteCapabilityFailure failure(kind);
        if (failure.hasDetail()) failure.detail_ = requireString(*found.payload, "detail");
        return failure;
    }
    throw JsonDecodeError(kOneKeyMessage);  // not reached: decodeOneKey found a listed case
}

bool RemoteCapabilityFailure::operator==(const RemoteCapabilityFailure& other) const {
    if (kind_ != other.kind_) return false;
    // Kinds are equal here, so both sides agree on whether a detail applies.
    return !hasDetail() || sameText(detail_, other.detail_);
}

// --- RemoteCapabilityRequest ---------------------------------------------------------------

RemoteCapabilityRequest::RemoteCapabilityRequest(Uuid requestID, RemoteCapabilityID capabilityID,
                                                 RemoteTargetIdentity target, RemoteExecutionAuthority authority,
                                                 RemoteTextTable parameters, Timestamp createdAt)
    : RemoteCapabilityRequest(Unchecked{}, requestID, std::move(capabilityID), std::move(target), std::move(authority),
                              std::move(parameters), createdAt) {
    // By the time this body runs, the delegated constructor has moved the arguments into the
    // members, so the checks must read parameters_ and not the emptied parameter. The target and
    // capability ID are not checked again, since they arrive as finished records.
    if (parameters_.size() > kMaximumParameters) invalidValue();
    for (const auto& [name, value] : parameters_) {
        // Both sizes are compared before the name pattern runs, which bounds the text handed to
        // the matcher. Values have a byte limit but no pattern, so an empty value is allowed while
        // an empty name is not.
        if (name.size() > kMaximumNameBytes) invalidValue();
        if (value.size() > kMaximumValueBytes) invalidValue();
        if (!matchesWholePattern(name, kParameterNamePattern)) invalidValue();
    }
}

// Stores the fields without any rule. It serves as the delegation target of the checked
// constructor and as the way in for fromJson; a new rule belongs in the checked constructor, or
// decoding would start to enforce it too.
RemoteCapabilityRequest::RemoteCapabilityRequest(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID,
                                                 RemoteTargetIdentity target, RemoteExecutionAuthority authority,
                                                 RemoteTextTable parameters, Timestamp createdAt)
    : requestID_(requestID),
      capabilityID_(std::move(capabilityID)),
      target_(std::move(target)),
      authority_(std::move(authority)),
      parameters_(std::move(parameters)),
      createdAt_(createdAt) {}

Json RemoteCapabilityRequest::toJson(DateForm dates) const {
    Json object = Json::object();
    object["requestID"] = requestID_.upperString();
    object["capabilityID"] = capabilityID_.toJson();
    object["target"] = target_.toJson();
    object["authority"] = authority_.toJson();
    object["parameters"] = tableToJson(parameters_);
    // The date form is chosen by the caller and is not recorded in the object, so the reader has
    // to pass the matching DateForm to fromJson.
    object["createdAt"] = encodeDate(createdAt_, dates);
    return object;
}

RemoteCapabilityRequest RemoteCapabilityRequest::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "RemoteCapabilityRequest");
    return RemoteCapabilityRequest(Unchecked{}, requireUuid(json, "requestID"),
                                   RemoteCapabilityID::fromJson(requireKey(json, "capabilityID")),
                                   RemoteTargetIdentity::fromJson(requireKey(json, "target")),
                                   RemoteExecutionAuthority::fromJson(requireKey(json, "authority")),
                                   tableFromJson(json, "parameters"), requireDate(json, "createdAt", dates));
}

// Two requests are equal when all six fields match, creation time included; the same call issued
// at another moment under the same requestID is a different value.
bool RemoteCapabilityRequest::operator==(const RemoteCapabilityRequest& other) const {
    return requestID_ == other.requestID_ && capabilityID_ == other.capabilityID_ && target_ == other.target_ &&
           authority_ == other.authority_ && sameTextTable(parameters_, other.parameters_) &&
           createdAt_ == other.createdAt_;
}

// --- RemoteCapabilityResponse --------------------------------------------------------------

RemoteCapabilityResponse::RemoteCapabilityResponse(Uuid requestID, RemoteCapabilityID capabilityID,
                                                   RemoteTargetIdentity target, RemoteTextTable payload,
                                                   std::optional<RemoteCapabilityFailure> failure)
    : RemoteCapabilityResponse(Unchecked{}, requestID, std::move(capabilityID), std::move(target), std::move(payload),
                               std::move(failure)) {
    if (payload_.size() > kMaximumEntries) invalidValue();
    for (const auto& [name, value] : payload_) {
        // Payload names have a byte limit but no pattern, unlike request parameter names, so a
        // name such as "exit code" or even an empty one is accepted.
        if (name.size() > kMaximumNameBytes) invalidValue();
        if (value.size() > kMaximumValueBytes) invalidValue();
    }
    // A failed response carries no payload. The reverse is allowed: an empty payload without a
    // failure is a valid answer with nothing to report.
    if (failure_ && !payload_.empty()) invalidValue();
}

RemoteCapabilityResponse::RemoteCapabilityResponse(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID,
                                                   RemoteTargetIdentity target, RemoteTextTable payload,
                                                   std::optional<RemoteCapabilityFailure> failure)
    : requestID_(requestID),
      capabilityID_(std::move(capabilityID)),
      target_(std::move(target)),
      payload_(std::move(payload)),
      failure_(std::move(failure)) {}

Json RemoteCapabilityResponse::toJson() const {
    Json object = Json::object();
    object["requestID"] = requestID_.upperString();
    object["capabilityID"] = capabilityID_.toJson();
    object["target"] = target_.toJson();
    object["payload"] = tableToJson(payload_);
    // The key is left out when there is no failure, rather than written as null, and
    // optionalFailure reads that absence back as nullopt.
    if (failure_) object["failure"] = failure_->toJson();
    return object;
}

RemoteCapabilityResponse RemoteCapabilityResponse::fromJson(const Json& json) {
    requireObject(json, "RemoteCapabilityResponse");
    // The rule that a failure excludes a payload is not applied to decoded data, so code handling
    // a decoded response may see both at once.
    return RemoteCapabilityResponse(Unchecked{}, requireUuid(json, "requestID"),
                                    RemoteCapabilityID::fromJson(requireKey(json, "capabilityID")),
                                    RemoteTargetIdentity::fromJson(requireKey(json, "target")),
                                    tableFromJson(json, "payload"), optionalFailure(json, "failure"));
}

bool RemoteCapabilityResponse::operator==(const RemoteCapabilityResponse& other) const {
    return requestID_ == other.requestID_ && capabilityID_ == other.capabilityID_ && target_ == other.target_ &&
           sameTextTable(payload_, other.payload_) && sameOptionalFailure(failure_, other.failure_);
}

// --- RemoteCapabilityReceipt ---------------------------------------------------------------

RemoteCapabilityReceipt::RemoteCapabilityReceipt(Uuid requestID, RemoteCapabilityID capabilityID,
                                                 RemoteTargetIdentity target, Timestamp startedAt,
                                                 Timestamp completedAt, bool success,
                                                 std::optional<RemoteCapabilityFailure> failure,
                                                 std::optional<std::string> evidenceDigest)
    : RemoteCapabilityReceipt(Unchecked{}, requestID, std::move(capabilityID), std::move(target), startedAt,
                              completedAt, success, std::move(failure), std::move(evidenceDigest)) {
    // Equal times are accepted, so an operation that starts and ends on the same timestamp is
    // valid; an earlier completion is not.
    if (completedAt_ < startedAt_) invalidValue();
    // Together with the next check this ties the flag to the failure: success is true exactly when
    // no failure is given. The pairs (true, none) and (false, failure) pass, while (false, none)
    // and (true, failure) throw.
    if (!failure_ && !success_) invalidValue();
    if (failure_ && success_) invalidValue();
    // The digest is optional, but a present one must match the pattern, so an empty string is
    // refused rather than taken as "no digest".
    if (evidenceDigest_) {
        if (evidenceDigest_->size() > kMaximumDigestBytes) invalidValue();
        if (!matchesWholePattern(*evidenceDigest_, kDigestPattern)) invalidValue();
    }
}

RemoteCapabilityReceipt::RemoteCapabilityReceipt(Unchecked, Uuid requestID, RemoteCapabilityID capabilityID,
                                                 RemoteTargetIdentity target, Timestamp startedAt,
                                                 Timestamp completedAt, bool success,
                                                 std::optional<RemoteCapabilityFailure> failure,
                                                 std::optional<std::string> evidenceDigest)
    : requestID_(requestID),
      capabilityID_(std::move(capabilityID)),
      target_(std::move(target)),
      startedAt_(startedAt),
      completedAt_(completedAt),
      success_(success),
      failure_(std::move(failure)),
      evidenceDigest_(std::move(evidenceDigest)) {}

Json RemoteCapabilityReceipt::toJson(DateForm dates) const {
    Json object = Json::object();
    object["requestID"] = requestID_.upperString();
    object["capabilityID"] = capabilityID_.toJson();
    object["target"] = target_.toJson();
    object["startedAt"] = encodeDate(startedAt_, dates);
    object["completedAt"] = encodeDate(completedAt_, dates);
    object["success"] = success_;
    // Both optional fields are omitted when absent, while "success" is written each time even
    // though a checked receipt's failure already implies it; fromJson requires the flag.
    if (failure_) object["failure"] = failure_->toJson();
    if (evidenceDigest_) object["evidenceDigest"] = *evidenceDigest_;
    return object;
}

// The time order, the link between success and failure, and the digest rules are not applied to
// decoded receipts. Both timestamps are read with the same DateForm.
RemoteCapabilityReceipt RemoteCapabilityReceipt::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "RemoteCapabilityReceipt");
    return RemoteCapabilityReceipt(Unchecked{}, requireUuid(json, "requestID"),
                                   RemoteCapabilityID::fromJson(requireKey(json, "capabilityID")),
                                   RemoteTargetIdentity::fromJson(requireKey(json, "target")),
                                   requireDate(json, "startedAt", dates), requireDate(json, "completedAt", dates),
                                   requireBool(json, "success"), optionalFailure(json, "failure"),
                                   optionalString(json, "evidenceDigest"));
}

bool RemoteCapabilityReceipt::operator==(const RemoteCapabilityReceipt& other) const {
    // The digests match when both are absent or both are present with the same text. The presence
    // comparison comes first, so the second optional is not dereferenced while empty.
    const bool sameDigest = evidenceDigest_.has_value() == other.evidenceDigest_.has_value() &&
                            (!evidenceDigest_ || sameText(*evidenceDigest_, *other.evidenceDigest_));
    return requestID_ == other.requestID_ && capabilityID_ == other.capabilityID_ && target_ == other.target_ &&
           startedAt_ == other.startedAt_ && completedAt_ == other.completedAt_ && success_ == other.success_ &&
           sameOptionalFailure(failure_, other.failure_) && sameDigest;
}

// --- FakeRemoteCapabilityRegistry ----------------------------------------------------------

Json FakeRemoteCapabilityRegistry::Entry::toJson() const {
    Json object = Json::object();
    object["capabilityID"] = capabilityID.toJson();
    object["availability"] = availability.toJson();
    return object;
}

FakeRemoteCapabilityRegistry::Entry FakeRemoteCapabilityRegistry::Entry::fromJson(const Json& json) {
    requireObject(json, "FakeRemoteCapabilityRegistry.Entry");
    // Brace initialization evaluates its parts from left to right, so here the capability ID is
    // decoded before the availability.
    return Entry{RemoteCapabilityID::fromJson(requireKey(json, "capabilityID")),
                 RemoteTransportAvailability::fromJson(requireKey(json, "availability"))};
}

FakeRemoteCapabilityRegistry::FakeRemoteCapabilityRegistry(std::vector<Entry> entries) {
    entries_.reserve(entries.size());
    // Going through registerEntry applies the duplicate check to the initial list as well: for
    // entries A, B, A the third throws and no registry is created.
    for (auto& entry : entries) registerEntry(std::move(entry));
}

void FakeRemoteCapabilityRegistry::registerEntry(Entry entry) {
    // The check comes before the insertion, so a refused entry leaves the registry as it was. The
    // existing availability is not replaced.
    if (contains(entry.capabilityID)) {
        throw RemoteCapabilityModelError(RemoteCapabilityModelError::Kind::duplicateCapability);
    }
    entries_.push_back(std::move(entry));
}

// Scans in registration order and returns the first match. nullopt means the capability is not
// registered, which differs from a registered entry whose availability is the unavailable case.
std::optional<RemoteTransportAvailability> FakeRemoteCapabilityRegistry::availability(
    const RemoteCapabilityID& capabilityID) const {
    for (const auto& entry : entries_) {
        if (entry.capabilityID == capabilityID) return entry.availability;
    }
    return std::nullopt;
}

bool FakeRemoteCapabilityRegistry::contains(const RemoteCapabilityID& capabilityID) const {
    // Asks about registration, not usability: an entry marked unavailable still counts as
    // contained.
    return availability(capabilityID).has_value();
}

Json FakeRemoteCapabilityRegistry::toJson() const {
    Json list = Json::array();
    // The array keeps registration order, and fromJson appends in array order, so a round trip
    // preserves it.
    for (const auto& entry : entries_) list.push_back(entry.toJson());
    Json object = Json::object();
    object["entries"] = std::move(list);
    return object;
}

FakeRemoteCapabilityRegistry FakeRemoteCapabilityRegistry::fromJson(const Json& json) {
    requireObject(json, "FakeRemoteCapabilityRegistry");
    FakeRemoteCapabilityRegistry registry;
    // Appends directly instead of calling registerEntry, so repeated IDs in the JSON do not throw.
    // They are all kept, and availability() answers with the first of them.
    for (const Json& item : requireArray(json, "entries")) registry.entries_.push_back(Entry::fromJson(item));
    return registry;
}

}  // namespace harbinode

// Hashes the same text that operator== compares, using the canonical hash in place of
// std::hash<std::string> so that it can agree with sameText.
std::size_t std::hash<harbinode::RemoteCapabilityID>::operator()(const harbinode::RemoteCapabilityID& v) const noexcept {
    return harbinode::canonicalTextHash(v.rawValue());
}

std::size_t std::hash<harbinode::RemoteTargetIdentity>::operator()(
    const harbinode::RemoteTargetIdentity& v) const noexcept {
    std::size_t h = harbinode::canonicalTextHash(v.id());
    // Multiplying by 31 between fields makes their order count. With field hashes 2, 3 and 5 the
    // result is (2 * 31 + 3) * 31 + 5 = 2020, while swapping the first two gives 2950. Overflow
    // wraps harmlessly because std::size_t is unsigned. A field added to operator== may be left
    // out here, but a field that operator== ignores must not be added.
    h = h * 31 + harbinode::canonicalTextHash(v.productID());
    h = h * 31 + harbinode::canonicalTextHash(v.protocolVersion());
    return h;
}
