/*
 * Pins down the limits, equality and JSON form of the remote capability models, from identifiers
 * and authorities up to requests, responses, receipts and the registry that lists capabilities.
 * Most tests walk a table of inputs on both sides of a limit and use a helper to turn a thrown
 * model error into a comparable kind. A recurring contrast runs through them: checked construction
 * enforces the rules, while reading JSON checks form alone and keeps values that construction
 * would refuse. Larger models are built from small fixed samples, so a failure points at the field
 * being varied.
 */
#include "HarbinodeCore/Capabilities/RemoteCapabilityModels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace harbinode {
namespace {

using ModelKind = RemoteCapabilityModelError::Kind;

// Runs `make` and reports the model error it threw, or absent when it built a value.
std::optional<ModelKind> failureOf(const std::function<void()>& make) {
    // Only model errors are translated. An exception of another type escapes and fails the test,
    // so it cannot pass for a refusal.
    try {
        make();
    } catch (const RemoteCapabilityModelError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The count is of pieces, not bytes: a three-byte character repeated 80 times gives 240 bytes,
// which the length tests rely on.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// Shared by the tables whose rule depends on a single text; tests with more inputs declare their
// own Case.
struct TextCase {
    std::string text;
    bool valid;
};

// Dereferencing the parse result is sound because this literal is a well-formed UUID. A fixed
// value keeps expected JSON texts constant.
Uuid fixedUuid() { return *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"); }
RemoteCapabilityID capabilityID() { return RemoteCapabilityID("tmux.send"); }
RemoteTargetIdentity target() { return RemoteTargetIdentity("mac-b", "harbinode", "1.0.0"); }

// Passes through written text and back, so escaping, number formatting and parsing are covered as
// well as the model's own conversion.
Json roundTrip(const Json& json) { return parseJson(writeJson(json)); }

// Returns the message so that a test can tell the one-key error from other decode errors, which
// EXPECT_THROW cannot do.
std::string decodeMessage(const std::function<void()>& read) {
    try {
        read();
    } catch (const JsonDecodeError& error) {
        return error.what();
    }
    // A readable marker in place of an empty result, so a read that wrongly succeeds shows up
    // clearly in the failed comparison.
    return "(no error)";
}

TEST(RemoteCapabilityModelError, ComparesAndHashesByCase) {
    const std::unordered_set<RemoteCapabilityModelError> errors = {
        RemoteCapabilityModelError(ModelKind::invalidValue), RemoteCapabilityModelError(ModelKind::invalidValue),
        RemoteCapabilityModelError(ModelKind::duplicateCapability), RemoteCapabilityModelError(ModelKind::unsupportedCapability)};
    // Four errors are inserted and two share a kind, so three remain.
    EXPECT_EQ(errors.size(), 3u);
}

// ---------------------------------------------------------------------------------------
// Identifiers, identities, authorities and availability

TEST(RemoteCapabilityID, AcceptsAndRefusesByItsRule) {
    // Segments are joined by single dots, six at most. The first must start with a lowercase
    // letter, but a later one may be a digit alone, as in "a.1". Hyphens and underscores are
    // refused, unlike in target identities.
    const std::vector<TextCase> cases = {
        {"a", true},
        {"tmux", true},
        {"tmux.send", true},
        {"a.1", true},
        {"a1.b2.c3.d4.e5.f6", true},
        {"a.b.c.d.e.f.g", false},  // seven segments
        {"Tmux", false},
        {"1tmux", false},
        {"tmux-send", false},
        {"tmux_send", false},
        {"tmux..send", false},
        {".tmux", false},
        {"tmux.", false},
        {"", false},
        {"tmux\n", false},
        {"t\u00e9", false},
        {repeat("a", 96), true},
        {repeat("a", 97), false},
        {repeat("a", 90) + ".12345", true},  // 96 bytes over two segments
    };
    for (const auto& c : cases) {
        // The object is discarded at once; whether construction threw is the whole result.
        const auto failure = failureOf([&] { RemoteCapabilityID id(c.text); });
        if (c.valid) {
            EXPECT_FALSE(failure) << c.text;
        } else {
            EXPECT_EQ(failure, ModelKind::invalidValue) << c.text;
        }
    }
}

TEST(RemoteCapabilityID, TextFormAndJson) {
    const RemoteCapabilityID id("tmux.send");
    EXPECT_EQ(id.description(), "tmux.send");
    EXPECT_EQ(writeJson(id.toJson()), R"({"rawValue":"tmux.send"})");
    EXPECT_EQ(RemoteCapabilityID::fromJson(roundTrip(id.toJson())), id);
    // Reading applies no rule.
    EXPECT_EQ(RemoteCapabilityID::fromJson(parseJson(R"({"rawValue":"Not-Valid"})")).rawValue(), "Not-Valid");
    // A bare string is refused even though the model holds a single text: the object with
    // "rawValue" is required.
    EXPECT_THROW(RemoteCapabilityID::fromJson(parseJson(R"("tmux")")), JsonDecodeError);
    EXPECT_THROW(RemoteCapabilityID::fromJson(parseJson(R"({})")), JsonDecodeError);
    // Equal identifiers must hash alike, or lookups in unordered containers would miss them.
    EXPECT_EQ(std::hash<RemoteCapabilityID>{}(id), std::hash<RemoteCapabilityID>{}(RemoteCapabilityID("tmux.send")));
}

TEST(RemoteTargetIdentity, EachFieldFollowsTheBoundedIdentifierRule) {
    // The text is 1 to 80 bytes and starts with a letter or digit. Dot, underscore and hyphen are
    // accepted later, even at the end, so "mac-" passes and "-mac" does not. A colon is refused
    // here although tickets allow it.
    const std::vector<TextCase> cases = {
        {repeat("a", 80), true},
        {repeat("a", 81), false},
        {"-mac", false},
        {"_mac", false},
        {".mac", false},
        {"", false},
        {"mac-", true},
        {"mac_", true},
        {"mac.", true},
        {"1.0.0", true},
        {"mac:b", false},
        {"mac b", false},
        {"m\u00e4c", false},
    };
    for (const auto& c : cases) {
        // The candidate is tried in each of the three positions while the other two stay valid, so
        // a refusal can only come from the position under test.
        for (int field = 0; field < 3; ++field) {
            std::string fields[3] = {"mac-b", "harbinode", "1"};
            fields[field] = c.text;
            const auto failure = failureOf([&] { RemoteTargetIdentity identity(fields[0], fields[1], fields[2]); });
            if (c.valid) {
                EXPECT_FALSE(failure) << c.text << " in field " << field;
            } else {
                EXPECT_EQ(failure, ModelKind::invalidValue) << c.text << " in field " << field;
            }
        }
    }
}

TEST(RemoteTargetIdentity, JsonRoundTripAndReadingChecksNothing) {
    const auto identity = target();
    EXPECT_EQ(writeJson(identity.toJson()), R"({"id":"mac-b","productID":"harbinode","protocolVersion":"1.0.0"})");
    EXPECT_EQ(RemoteTargetIdentity::fromJson(roundTrip(identity.toJson())), identity);
    // Empty texts, which the constructor refuses, survive reading. A decoded identity is therefore
    // not proof that the rule holds.
    const auto read = RemoteTargetIdentity::fromJson(parseJson(R"({"id":"","productID":"","protocolVersion":""})"));
    EXPECT_EQ(read.id(), "");
    EXPECT_THROW(RemoteTargetIdentity::fromJson(parseJson(R"({"id":"a","productID":"b"})")), JsonDecodeError);
    // A numeric version is a type error; it is not turned into text.
    EXPECT_THROW(RemoteTargetIdentity::fromJson(parseJson(R"({"id":"a","productID":"b","protocolVersion":1})")),
                 JsonDecodeError);
}

TEST(RemoteExecutionAuthority, TicketRule) {
    // An absent ticket means no authority and is not an error, whereas the empty ticket in the
    // table below is refused.
    EXPECT_EQ(RemoteExecutionAuthority::make(std::nullopt), RemoteExecutionAuthority::none());
    // Tickets take up to 160 characters and allow a colon inside but not at the start, so
    // "ticket:1" passes and ":ticket" fails.
    const std::vector<TextCase> cases = {
        {"", false},
        {"ticket:1", true},
        {"A.b_c-d:e", true},
        {repeat("t", 160), true},
        {repeat("t", 161), false},
        {"two words", false},
        {"a/b", false},
        {":ticket", false},
        {"ticket\n", false},
    };
    for (const auto& c : cases) {
        // Stays empty when make throws, so the value is read only in the branch that expects
        // success.
        std::optional<RemoteExecutionAuthority> made;
        const auto failure = failureOf([&] { made = RemoteExecutionAuthority::make(c.text); });
        if (c.valid) {
            // ASSERT leaves the test here on failure, before the empty optional would be
            // dereferenced.
            ASSERT_FALSE(failure) << c.text;
            EXPECT_EQ(made->kind(), RemoteExecutionAuthority::Case::ownerApproved);
            EXPECT_EQ(made->ticket(), c.text);
        } else {
            EXPECT_EQ(failure, ModelKind::invalidValue) << c.text;
        }
    }
}

TEST(RemoteExecutionAuthority, EqualityAndJson) {
    EXPECT_EQ(RemoteExecutionAuthority::ownerApproved("a"), RemoteExecutionAuthority::ownerApproved("a"));
    EXPECT_NE(RemoteExecutionAuthority::ownerApproved("a"), RemoteExecutionAuthority::ownerApproved("b"));
    // The ownerApproved factory accepts an empty ticket that make refuses. The result still
    // differs from none, because the case is compared as well as the ticket.
    EXPECT_NE(RemoteExecutionAuthority::ownerApproved(""), RemoteExecutionAuthority::none());

    // A case is written as one key naming it, with an object for its fields. A case without fields
    // still gets an empty object, not null or true.
    EXPECT_EQ(writeJson(RemoteExecutionAuthority::none().toJson()), R"({"none":{}})");
    EXPECT_EQ(writeJson(RemoteExecutionAuthority::ownerApproved("t:1").toJson()), R"({"ownerApproved":{"ticket":"t:1"}})");
    for (const auto& authority : {RemoteExecutionAuthority::none(), RemoteExecutionAuthority::ownerApproved("t:1")}) {
        EXPECT_EQ(RemoteExecutionAuthority::fromJson(roundTrip(authority.toJson())), authority);
    }
    // Reading keeps an empty ticket.
    EXPECT_EQ(RemoteExecutionAuthority::fromJson(parseJson(R"({"ownerApproved":{"ticket":""}})")).ticket(), "");
    // Once the case is chosen its fields are required: a missing ticket is an error, while an
    // empty one is kept.
    EXPECT_THROW(RemoteExecutionAuthority::fromJson(parseJson(R"({"ownerApproved":{}})")), JsonDecodeError);
    // Two known case keys are ambiguous, and the reader reports that instead of picking one by
    // order.
    EXPECT_EQ(decodeMessage([] { RemoteExecutionAuthority::fromJson(parseJson(R"({"none":{},"ownerApproved":{"ticket":"a"}})")); }),
              kOneKeyMessage);
}

TEST(RemoteTransportAvailability, ConstructionTable) {
    struct Case {
        bool available;
        std::optional<std::string> reason;
        std::optional<RemoteTransportAvailability> expected;  // absent: fails
    };
    const std::string twoForty = repeat("r", 240);
    // The limit counts UTF-8 bytes, not characters: 80 signs of 3 bytes reach 240 and pass, while
    // one more gives 243 and fails.
    const std::string threeByteTwoForty = repeat("\u20ac", 80);  // 80 euro signs, 240 bytes
    // The flag and the reason must agree. Available allows no reason, not even an empty one;
    // unavailable needs a reason of 1 to 240 bytes. Line feeds are accepted in a reason, which
    // failure details do not allow.
    const std::vector<Case> cases = {
        {true, std::nullopt, RemoteTransportAvailability::available()},
        {true, std::string(""), std::nullopt},
        {true, std::string("up"), std::nullopt},
        {false, std::nullopt, std::nullopt},
        {false, std::string(""), std::nullopt},
        {false, std::string("offline\nsince noon"), RemoteTransportAvailability::unavailable("offline\nsince noon")},
        {false, twoForty, RemoteTransportAvailability::unavailable(twoForty)},
        {false, twoForty + "r", std::nullopt},
        {false, threeByteTwoForty, RemoteTransportAvailability::unavailable(threeByteTwoForty)},
        {false, threeByteTwoForty + "\u20ac", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<RemoteTransportAvailability> made;
        const auto failure = failureOf([&] { made = RemoteTransportAvailability::make(c.available, c.reason); });
        if (c.expected) {
            // value_or gives the message something to print for the rows without a reason.
            ASSERT_FALSE(failure) << c.reason.value_or("(none)");
            EXPECT_EQ(*made, *c.expected);
        } else {
            EXPECT_EQ(failure, ModelKind::invalidValue) << c.reason.value_or("(none)");
        }
    }
}

TEST(RemoteTransportAvailability, Json) {
    EXPECT_EQ(writeJson(RemoteTransportAvailability::available().toJson()), R"({"available":{}})");
    EXPECT_EQ(writeJson(RemoteTransportAvailability::unavailable("down").toJson()), R"({"unavailable":{"reason":"down"}})");
    for (const auto& a : {RemoteTransportAvailability::available(), RemoteTransportAvailability::unavailable("down")}) {
        EXPECT_EQ(RemoteTransportAvailability::fromJson(roundTrip(a.toJson())), a);
    }
    EXPECT_EQ(decodeMessage([] {
                  RemoteTransportAvailability::fromJson(parseJson(R"({"available":{},"unavailable":{"reason":"x"}})"));
              }),
              kOneKeyMessage);
    // No case key at all yields the same message as two, since the rule is exactly one.
    EXPECT_EQ(decodeMessage([] { RemoteTransportAvailability::fromJson(parseJson(R"({})")); }), kOneKeyMessage);
    // An unknown key is ignored and does not count against the one-key rule.
    EXPECT_EQ(RemoteTransportAvailability::fromJson(parseJson(R"({"available":{},"note":1})")),
              RemoteTransportAvailability::available());
    // Reading checks no rule: empty and long reasons are kept.
    EXPECT_EQ(RemoteTransportAvailability::fromJson(parseJson(R"({"unavailable":{"reason":""}})")).reason(), "");
    const std::string long1000 = repeat("x", 1000);
    // The unavailable factory applies no length rule either, so a reason of 1000 bytes can be
    // built directly, written and read back whole.
    EXPECT_EQ(RemoteTransportAvailability::fromJson(RemoteTransportAvailability::unavailable(long1000).toJson()).reason(),
              long1000);
    // The value under a case key must be an object, even for a case that has no fields.
    EXPECT_THROW(RemoteTransportAvailability::fromJson(parseJson(R"({"available":true})")), JsonDecodeError);
}

// ---------------------------------------------------------------------------------------
// Failures, requests, responses and receipts

TEST(RemoteCapabilityFailure, DetailRuleForBothDetailedCases) {
    // A detail is 1 to 240 bytes without a line feed. A lone carriage return or a tab passes;
    // "crlf\r\n" fails because of its line feed.
    const std::vector<TextCase> cases = {
        {"handler crashed", true},
        {"", false},
        {repeat("d", 240), true},
        {repeat("d", 241), false},
        {"one\ntwo", false},
        {"\n", false},
        {"carriage\rreturn", true},
        {"crlf\r\n", false},
        {"tab\there", true},
    };
    for (const auto& c : cases) {
        // The two factories have the same signature, so a loop over function pointers holds both
        // to one rule.
        for (auto make : {&RemoteCapabilityFailure::remoteHandlerFailure, &RemoteCapabilityFailure::verificationFailure}) {
            std::optional<RemoteCapabilityFailure> made;
            const auto failure = failureOf([&] { made = make(c.text); });
            if (c.valid) {
                ASSERT_FALSE(failure) << c.text;
                EXPECT_EQ(made->detail(), c.text);
            } else {
                EXPECT_EQ(failure, ModelKind::invalidValue) << c.text;
            }
        }
    }
}

TEST(RemoteCapabilityFailure, JsonOfEveryCase) {
    using F = RemoteCapabilityFailure::Kind;
    // The key is the name of the kind, so renaming a kind would change the stored and transmitted
    // form. Two kinds carry a detail; the others write an empty object.
    const std::vector<std::pair<RemoteCapabilityFailure, std::string>> cases = {
        {RemoteCapabilityFailure(F::targetUnavailable), R"({"targetUnavailable":{}})"},
        {RemoteCapabilityFailure(F::authenticationUnavailable), R"({"authenticationUnavailable":{}})"},
        {RemoteCapabilityFailure(F::hostIdentityMismatch), R"({"hostIdentityMismatch":{}})"},
        {RemoteCapabilityFailure(F::protocolVersionMismatch), R"({"protocolVersionMismatch":{}})"},
        {RemoteCapabilityFailure(F::malformedFrame), R"({"malformedFrame":{}})"},
        {RemoteCapabilityFailure(F::frameTooLarge), R"({"frameTooLarge":{}})"},
        {RemoteCapabilityFailure(F::unsupportedCapability), R"({"unsupportedCapability":{}})"},
        {RemoteCapabilityFailure(F::approvalRequired), R"({"approvalRequired":{}})"},
        {RemoteCapabilityFailure(F::approvalExpired), R"({"approvalExpired":{}})"},
        {RemoteCapabilityFailure(F::approvalMismatched), R"({"approvalMismatched":{}})"},
        {RemoteCapabilityFailure(F::approvalConsumed), R"({"approvalConsumed":{}})"},
        {RemoteCapabilityFailure(F::idempotencyCollision), R"({"idempotencyCollision":{}})"},
        {RemoteCapabilityFailure(F::deadlineExceeded), R"({"deadlineExceeded":{}})"},
        {RemoteCapabilityFailure(F::remoteHandlerFailure, "boom"), R"({"remoteHandlerFailure":{"detail":"boom"}})"},
        {RemoteCapabilityFailure(F::verificationFailure, "bad"), R"({"verificationFailure":{"detail":"bad"}})"},
        {RemoteCapabilityFailure(F::manualModeRequired), R"({"manualModeRequired":{}})"},
    };
    for (const auto& [failure, text] : cases) {
        EXPECT_EQ(writeJson(failure.toJson()), text);
        // Reads from the expected literal, not from the text just written, so a mistake shared by
        // writer and reader cannot cancel out.
        EXPECT_EQ(RemoteCapabilityFailure::fromJson(parseJson(text)), failure) << text;
    }
    // Formed directly, a detailed case keeps any detail; reading keeps line feeds.
    EXPECT_EQ(RemoteCapabilityFailure::fromJson(parseJson(R"({"verificationFailure":{"detail":"a\nb"}})")).detail(),
              "a\nb");
    EXPECT_NE(RemoteCapabilityFailure(F::remoteHandlerFailure, "a"), RemoteCapabilityFailure(F::remoteHandlerFailure, "b"));
    // The kind takes part in equality too: the same detail under another kind is a different
    // failure.
    EXPECT_NE(RemoteCapabilityFailure(F::remoteHandlerFailure, "a"), RemoteCapabilityFailure(F::verificationFailure, "a"));
    EXPECT_EQ(decodeMessage([] { RemoteCapabilityFailure::fromJson(parseJson(R"({"malformedFrame":{},"frameTooLarge":{}})")); }),
              kOneKeyMessage);
    // The detail is required for a kind that carries one; its absence is not read as an empty
    // text.
    EXPECT_THROW(RemoteCapabilityFailure::fromJson(parseJson(R"({"remoteHandlerFailure":{}})")), JsonDecodeError);
}

TEST(RemoteCapabilityRequest, ParameterRules) {
    // The other arguments are valid samples, so a refusal can only be caused by the parameters.
    auto build = [](RemoteTextTable parameters) {
        return failureOf([&] {
            RemoteCapabilityRequest(fixedUuid(), capabilityID(), target(), RemoteExecutionAuthority::none(),
                                    std::move(parameters), 0);
        });
    };
    auto numbered = [](std::size_t count) {
        RemoteTextTable table;
        // The index makes the names distinct, so the table really holds count entries and none
        // overwrites another.
        for (std::size_t i = 0; i < count; ++i) table["p" + std::to_string(i)] = "v";
        return table;
    };
    struct Case {
        std::string label;
        RemoteTextTable parameters;
        bool valid;
    };
    // The limits are 32 parameters, 64 bytes for a name and 512 for a value. A name starts with a
    // letter and may continue with digits, dots, underscores or hyphens. A value may be empty or
    // contain line feeds and non-ASCII text.
    const std::vector<Case> cases = {
        {"no parameters", {}, true},
        {"32 parameters", numbered(32), true},
        {"33 parameters", numbered(33), false},
        {"64-byte name", {{repeat("n", 64), "v"}}, true},
        {"65-byte name", {{repeat("n", 65), "v"}}, false},
        {"name starting with a digit", {{"1name", "v"}}, false},
        {"name starting with _", {{"_name", "v"}}, false},
        {"name starting with .", {{".name", "v"}}, false},
        {"name starting with -", {{"-name", "v"}}, false},
        {"name with dots and hyphens", {{"a.b-c_d", "v"}}, true},
        {"empty name", {{"", "v"}}, false},
        {"name with a blank", {{"a b", "v"}}, false},
        {"empty value", {{"name", ""}}, true},
        {"512-byte value", {{"name", repeat("v", 512)}}, true},
        {"513-byte value", {{"name", repeat("v", 513)}}, false},
        {"value with any characters", {{"name", "line one\nline two \u00e9"}}, true},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            // The returned optional is tested as a condition: empty means construction succeeded.
            EXPECT_FALSE(build(c.parameters)) << c.label;
        } else {
            EXPECT_EQ(build(c.parameters), ModelKind::invalidValue) << c.label;
        }
    }
}

TEST(RemoteCapabilityRequest, JsonRoundTripInBothDateForms) {
    // A quarter second is exact in binary, so the number form can be compared with no tolerance.
    const RemoteCapabilityRequest request(fixedUuid(), capabilityID(), target(),
                                          RemoteExecutionAuthority::ownerApproved("ticket-1"),
                                          {{"session", "build"}, {"text", "a/b"}}, 800000000.25);
    const Json json = request.toJson(DateForm::number);
    // The capability identifier appears as an object with "rawValue" here, since the model writes
    // its own nested form. The slash in "a/b" is written as "\/".
    EXPECT_EQ(writeJson(json),
              R"({"requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","capabilityID":{"rawValue":"tmux.send"},)"
              R"("target":{"id":"mac-b","productID":"harbinode","protocolVersion":"1.0.0"},)"
              R"("authority":{"ownerApproved":{"ticket":"ticket-1"}},"parameters":{"session":"build","text":"a\/b"},)"
              R"("createdAt":800000000.25})");
    EXPECT_EQ(RemoteCapabilityRequest::fromJson(roundTrip(json), DateForm::number), request);

    // The ISO 8601 round trip uses a whole second, so the result does not hinge on fractional
    // seconds.
    const RemoteCapabilityRequest whole(fixedUuid(), capabilityID(), target(), RemoteExecutionAuthority::none(), {},
                                        800000000);
    EXPECT_EQ(RemoteCapabilityRequest::fromJson(roundTrip(whole.toJson(DateForm::iso8601)), DateForm::iso8601), whole);
}

TEST(RemoteCapabilityRequest, ReadingChecksNoRuleButTheForm) {
    // Starts from a valid request and edits its JSON, because the constructor would refuse the
    // values added next.
    Json json = RemoteCapabilityRequest(fixedUuid(), capabilityID(), target(), RemoteExecutionAuthority::none(), {}, 1)
                    .toJson(DateForm::number);
    for (int i = 0; i < 40; ++i) json["parameters"]["p" + std::to_string(i)] = "v";
    json["parameters"][""] = "nameless";
    // 40 numbered names plus the empty one make 41, beyond the limit of 32, and one of the names
    // breaks the name rule too. Reading keeps them all.
    EXPECT_EQ(RemoteCapabilityRequest::fromJson(json, DateForm::number).parameters().size(), 41u);

    // This JSON has just been read successfully, so when a copy with one change throws, that
    // change is the cause.
    auto broken = json;
    broken["requestID"] = "not-a-uuid";
    EXPECT_THROW(RemoteCapabilityRequest::fromJson(broken, DateForm::number), JsonDecodeError);
    broken = json;
    broken.erase("createdAt");
    EXPECT_THROW(RemoteCapabilityRequest::fromJson(broken, DateForm::number), JsonDecodeError);
    broken = json;
    // Parameter values must be JSON strings; the number is refused, not converted.
    broken["parameters"]["n"] = 3;
    EXPECT_THROW(RemoteCapabilityRequest::fromJson(broken, DateForm::number), JsonDecodeError);
    broken = json;
    broken.erase("authority");
    EXPECT_THROW(RemoteCapabilityRequest::fromJson(broken, DateForm::number), JsonDecodeError);
}

TEST(RemoteCapabilityRequest, EqualityComparesTablesAndExactTimes) {
    auto make = [](RemoteTextTable parameters, Timestamp at) {
        return RemoteCapabilityRequest(fixedUuid(), capabilityID(), target(), RemoteExecutionAuthority::none(),
                                       std::move(parameters), at);
    };
    // The order in which entries are listed has no effect on equality.
    EXPECT_EQ(make({{"a", "1"}, {"b", "2"}}, 5), make({{"b", "2"}, {"a", "1"}}, 5));
    EXPECT_NE(make({{"a", "1"}}, 5), make({{"a", "2"}}, 5));
    // Times are compared exactly, with no tolerance: a difference of one millisecond makes the
    // requests unequal.
    EXPECT_NE(make({{"a", "1"}}, 5), make({{"a", "1"}}, 5.001));
    // Values compare as texts: canonically equivalent spellings are equal.
    EXPECT_EQ(make({{"a", "caf\u00e9"}}, 5), make({{"a", "cafe\u0301"}}, 5));
}

TEST(RemoteCapabilityResponse, PayloadAndFailureRules) {
    using F = RemoteCapabilityFailure::Kind;
    auto numbered = [](std::size_t count) {
        RemoteTextTable table;
        for (std::size_t i = 0; i < count; ++i) table["r" + std::to_string(i)] = "v";
        return table;
    };
    struct Case {
        std::string label;
        RemoteTextTable payload;
        std::optional<RemoteCapabilityFailure> failure;
        bool valid;
    };
    // Payload rules are looser than parameter rules for names: empty names and blanks are
    // accepted, with the 64-byte limit kept. Values may reach 1024 bytes, twice the parameter
    // limit. A failure and a payload exclude each other, but both may be absent.
    const std::vector<Case> cases = {
        {"32 entries", numbered(32), std::nullopt, true},
        {"33 entries", numbered(33), std::nullopt, false},
        {"1024-byte value", {{"out", repeat("v", 1024)}}, std::nullopt, true},
        {"1025-byte value", {{"out", repeat("v", 1025)}}, std::nullopt, false},
        {"empty name", {{"", "v"}}, std::nullopt, true},
        {"name with spaces", {{"exit code", "0"}}, std::nullopt, true},
        {"64-byte name", {{repeat("n", 64), "v"}}, std::nullopt, true},
        {"65-byte name", {{repeat("n", 65), "v"}}, std::nullopt, false},
        {"failure and no payload", {}, RemoteCapabilityFailure(F::deadlineExceeded), true},
        {"failure and one entry", {{"out", "v"}}, RemoteCapabilityFailure(F::deadlineExceeded), false},
        {"no failure, no payload", {}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::optional<RemoteCapabilityResponse> made;
        const auto failure = failureOf([&] {
            // Assigned inside the lambda so that the value outlives the call and can be inspected
            // after the error check.
            made = RemoteCapabilityResponse(fixedUuid(), capabilityID(), target(), c.payload, c.failure);
        });
        if (c.valid) {
            ASSERT_FALSE(failure) << c.label;
            // Success follows from the absence of a failure, so an empty payload still counts as
            // success.
            EXPECT_EQ(made->succeeded(), !c.failure.has_value()) << c.label;
        } else {
            EXPECT_EQ(failure, ModelKind::invalidValue) << c.label;
        }
    }
}

TEST(RemoteCapabilityResponse, JsonLeavesOutAbsentFailureAndNeverWritesSucceeded) {
    const RemoteCapabilityResponse ok(fixedUuid(), capabilityID(), target(), {{"out", "done"}}, std::nullopt);
    const Json json = ok.toJson();
    // An absent failure leaves its key out instead of writing null, and the success flag is left
    // out because it can be derived from the failure.
    EXPECT_FALSE(json.contains("failure"));
    EXPECT_FALSE(json.contains("succeeded"));
    EXPECT_EQ(RemoteCapabilityResponse::fromJson(roundTrip(json)), ok);

    const RemoteCapabilityResponse failed(fixedUuid(), capabilityID(), target(), {},
                                          RemoteCapabilityFailure::remoteHandlerFailure("exit 1"));
    EXPECT_EQ(writeJson(failed.toJson()["failure"]), R"({"remoteHandlerFailure":{"detail":"exit 1"}})");
    EXPECT_EQ(RemoteCapabilityResponse::fromJson(roundTrip(failed.toJson())), failed);

    // A null failure is read like a missing key, so senders that write null are still understood.
    auto withNull = json;
    withNull["failure"] = nullptr;
    EXPECT_TRUE(RemoteCapabilityResponse::fromJson(withNull).succeeded());

    // A failure together with a payload reads unchanged and does not count as success.
    auto both = json;
    // Construction refuses this combination, as the table in the test above shows, so the mixed
    // state can only be reached here by reading.
    both["failure"] = parseJson(R"({"malformedFrame":{}})");
    const auto read = RemoteCapabilityResponse::fromJson(both);
    EXPECT_FALSE(read.succeeded());
    EXPECT_EQ(read.payload().size(), 1u);
}

TEST(RemoteCapabilityReceipt, ConstructionRules) {
    using F = RemoteCapabilityFailure::Kind;
    const RemoteCapabilityFailure failure(F::deadlineExceeded);
    struct Case {
        std::string label;
        Timestamp startedAt;
        Timestamp completedAt;
        bool success;
        std::optional<RemoteCapabilityFailure> failure;
        std::optional<std::string> digest;
        bool valid;
    };
    // Four copies of 16 hex digits make 64 characters, within the digest limit of 128.
    const std::string hex64 = repeat("0123456789abcdef", 4);
    // Three rules are varied in turn. Completion may equal the start but not precede it. Exactly
    // one of success and a failure must be present. A digest, when given, has 1 to 128 characters
    // from letters, digits, underscore and hyphen, so the "=", "+" and "/" of ordinary base64 are
    // refused.
    const std::vector<Case> cases = {
        {"equal times", 10, 10, true, std::nullopt, std::nullopt, true},
        {"completed a millisecond early", 10, 9.999, true, std::nullopt, std::nullopt, false},
        {"success without failure", 10, 11, true, std::nullopt, std::nullopt, true},
        {"failure without success", 10, 11, false, failure, std::nullopt, true},
        {"success with failure", 10, 11, true, failure, std::nullopt, false},
        {"no success, no failure", 10, 11, false, std::nullopt, std::nullopt, false},
        {"hex digest", 10, 11, true, std::nullopt, hex64, true},
        {"128-character digest", 10, 11, true, std::nullopt, repeat("A", 128), true},
        {"129-character digest", 10, 11, true, std::nullopt, repeat("A", 129), false},
        {"empty digest", 10, 11, true, std::nullopt, std::string(""), false},
        {"digest with =", 10, 11, true, std::nullopt, std::string("abc="), false},
        {"digest with +", 10, 11, true, std::nullopt, std::string("a+b"), false},
        {"digest with /", 10, 11, true, std::nullopt, std::string("a/b"), false},
        {"digest with .", 10, 11, true, std::nullopt, std::string("a.b"), false},
        {"digest with _ and -", 10, 11, true, std::nullopt, std::string("a_b-c"), true},
    };
    for (const auto& c : cases) {
        const auto error = failureOf([&] {
            RemoteCapabilityReceipt(fixedUuid(), capabilityID(), target(), c.startedAt, c.completedAt, c.success,
                                    c.failure, c.digest);
        });
        if (c.valid) {
            EXPECT_FALSE(error) << c.label;
        } else {
            EXPECT_EQ(error, ModelKind::invalidValue) << c.label;
        }
    }
}

TEST(RemoteCapabilityReceipt, JsonLeavesOutAbsentKeysAndReadsBrokenRecordsUnchanged) {
    // Both fractions are exact in binary, so the times come back equal from the number form.
    const RemoteCapabilityReceipt plain(fixedUuid(), capabilityID(), target(), 100.5, 101.75, true, std::nullopt,
                                        std::nullopt);
    const Json json = plain.toJson(DateForm::number);
    EXPECT_FALSE(json.contains("failure"));
    EXPECT_FALSE(json.contains("evidenceDigest"));
    EXPECT_EQ(RemoteCapabilityReceipt::fromJson(roundTrip(json), DateForm::number), plain);

    const RemoteCapabilityReceipt full(fixedUuid(), capabilityID(), target(), 100, 200, false,
                                       RemoteCapabilityFailure::verificationFailure("hash differs"), "abc_123-Z");
    const Json fullJson = full.toJson(DateForm::iso8601);
    // Timestamps count seconds from the start of 2001 in UTC: 100 seconds are 1 minute 40 seconds,
    // hence 00:01:40.
    EXPECT_EQ(fullJson["startedAt"], "2001-01-01T00:01:40Z");
    EXPECT_EQ(fullJson["evidenceDigest"], "abc_123-Z");
    EXPECT_EQ(RemoteCapabilityReceipt::fromJson(roundTrip(fullJson), DateForm::iso8601), full);

    // Four rules are broken together: completion at 1 precedes the start at 100.5, success stands
    // beside a failure, the detail holds a line feed and the digest is empty.
    auto broken = json;
    broken["completedAt"] = 1;
    broken["failure"] = parseJson(R"({"remoteHandlerFailure":{"detail":"a\nb"}})");
    broken["evidenceDigest"] = "";
    const auto read = RemoteCapabilityReceipt::fromJson(broken, DateForm::number);
    // Success is a stored field here, so it stays true beside a failure, unlike in a response,
    // where it is derived.
    EXPECT_TRUE(read.success());
    EXPECT_TRUE(read.failure().has_value());
    EXPECT_EQ(read.completedAt(), 1);
    EXPECT_EQ(read.evidenceDigest(), "");

    // For both optional fields null means absent, so the result equals the receipt that was
    // written without those keys.
    auto nulls = json;
    nulls["failure"] = nullptr;
    nulls["evidenceDigest"] = nullptr;
    EXPECT_EQ(RemoteCapabilityReceipt::fromJson(nulls, DateForm::number), plain);

    auto missing = json;
    // The success flag is required and is not inferred from the absent failure.
    missing.erase("success");
    EXPECT_THROW(RemoteCapabilityReceipt::fromJson(missing, DateForm::number), JsonDecodeError);
}

// ---------------------------------------------------------------------------------------
// Registry

TEST(FakeRemoteCapabilityRegistry, EmptyRegistryContainsNothing) {
    const FakeRemoteCapabilityRegistry registry;
    EXPECT_FALSE(registry.contains(capabilityID()));
    // An unknown capability gives an empty optional, which is distinct from a known one that is
    // unavailable.
    EXPECT_FALSE(registry.availability(capabilityID()));
    EXPECT_TRUE(registry.entries().empty());
}

TEST(FakeRemoteCapabilityRegistry, ConstructionRefusesRepeatsAndKeepsOrder) {
    using Entry = FakeRemoteCapabilityRegistry::Entry;
    const RemoteCapabilityID a("a"), b("b.c"), c("c");
    EXPECT_EQ(failureOf([&] {
                  // Entries repeat when their identifiers match. The differing availability does
                  // not make the second one acceptable.
                  FakeRemoteCapabilityRegistry({Entry{a, RemoteTransportAvailability::available()},
                                                Entry{a, RemoteTransportAvailability::unavailable("down")}});
              }),
              ModelKind::duplicateCapability);

    // The entries are given as c, a, b so that sorting by name would be noticed in the checks
    // below.
    const FakeRemoteCapabilityRegistry registry({Entry{c, RemoteTransportAvailability::available()},
                                                 Entry{a, RemoteTransportAvailability::unavailable("down")},
                                                 Entry{b, RemoteTransportAvailability::available()}});
    // ASSERT guards the indexing that follows against a shorter list.
    ASSERT_EQ(registry.entries().size(), 3u);
    EXPECT_EQ(registry.entries()[0].capabilityID, c);
    EXPECT_EQ(registry.entries()[1].capabilityID, a);
    EXPECT_EQ(registry.entries()[2].capabilityID, b);
    // An unavailable capability is still contained, with its reason.
    EXPECT_TRUE(registry.contains(a));
    EXPECT_EQ(registry.availability(a), RemoteTransportAvailability::unavailable("down"));
    EXPECT_FALSE(registry.contains(RemoteCapabilityID("d")));
}

TEST(FakeRemoteCapabilityRegistry, RegisterAppendsOrRefusesWithoutChange) {
    using Entry = FakeRemoteCapabilityRegistry::Entry;
    const RemoteCapabilityID a("a"), b("b");
    FakeRemoteCapabilityRegistry registry({Entry{a, RemoteTransportAvailability::unavailable("down")}});
    // Taken before the registration below, to show that the later append does not reach it.
    const FakeRemoteCapabilityRegistry copy = registry;

    registry.registerEntry(Entry{b, RemoteTransportAvailability::available()});
    ASSERT_EQ(registry.entries().size(), 2u);
    // A new entry goes to the end, which keeps the order of registration.
    EXPECT_EQ(registry.entries().back().capabilityID, b);
    EXPECT_EQ(copy.entries().size(), 1u);  // copies are independent

    // A snapshot of the whole registry, so the comparison after the refused call covers order and
    // contents, not just the size.
    const auto before = registry;
    EXPECT_EQ(failureOf([&] { registry.registerEntry(Entry{a, RemoteTransportAvailability::available()}); }),
              ModelKind::duplicateCapability);
    EXPECT_EQ(registry, before);
    // The refused entry said available; the old reason remains, so registering a known identifier
    // is not a way to update it.
    EXPECT_EQ(registry.availability(a), RemoteTransportAvailability::unavailable("down"));
}

TEST(FakeRemoteCapabilityRegistry, JsonRoundTripAndRepeatsReadFromJson) {
    using Entry = FakeRemoteCapabilityRegistry::Entry;
    const FakeRemoteCapabilityRegistry registry({Entry{RemoteCapabilityID("a"), RemoteTransportAvailability::available()},
                                                 Entry{RemoteCapabilityID("b"),
                                                       RemoteTransportAvailability::unavailable("no tmux")}});
    // Entries are written as an array, not as an object keyed by identifier, which preserves their
    // order and leaves room for repeats.
    EXPECT_EQ(writeJson(registry.toJson()),
              R"({"entries":[{"capabilityID":{"rawValue":"a"},"availability":{"available":{}}},)"
              R"({"capabilityID":{"rawValue":"b"},"availability":{"unavailable":{"reason":"no tmux"}}}]})");
    EXPECT_EQ(FakeRemoteCapabilityRegistry::fromJson(roundTrip(registry.toJson())), registry);

    // Repeated identifiers are kept on reading, although the constructor refuses them.
    auto read = FakeRemoteCapabilityRegistry::fromJson(parseJson(
        R"({"entries":[{"capabilityID":{"rawValue":"a"},"availability":{"unavailable":{"reason":"first"}}},)"
        R"({"capabilityID":{"rawValue":"a"},"availability":{"available":{}}}]})"));
    EXPECT_EQ(read.entries().size(), 2u);
    // With repeats present, lookup answers from the first match: the reason "first" and not the
    // later available.
    EXPECT_EQ(read.availability(RemoteCapabilityID("a")), RemoteTransportAvailability::unavailable("first"));
    // Registration still applies the duplicate rule to a registry that was read with repeats in
    // it.
    EXPECT_EQ(failureOf([&] {
                  read.registerEntry(Entry{RemoteCapabilityID("a"), RemoteTransportAvailability::available()});
              }),
              ModelKind::duplicateCapability);

    // The "entries" key is required even when there is nothing to list; an empty object is not
    // read as an empty registry.
    EXPECT_THROW(FakeRemoteCapabilityRegistry::fromJson(parseJson(R"({})")), JsonDecodeError);
    // An entry without availability is a decode error, and no default is filled in.
    EXPECT_THROW(FakeRemoteCapabilityRegistry::fromJson(parseJson(R"({"entries":[{"capabilityID":{"rawValue":"a"}}]})")),
                 JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
