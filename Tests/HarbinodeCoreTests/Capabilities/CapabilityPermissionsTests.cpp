/*
 * Pins down the permission model: access levels, resource scopes, decisions, grants, requests, and
 * the evaluator that turns a grant list plus a request into a decision. The earlier tests fix raw
 * names and exact JSON text, so a change in encoding shows up as a string mismatch. The later ones
 * build evaluators from literal grant lists and check the answers. Between them they show that a
 * grant must match by capability and scope, that its level must cover the request, and that
 * approval counts only if the grant demands it. Denials carry their reason, so the expected values
 * fix the wording too.
 */
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

// Fixes the capability to "tmux" and the scope to a tmux session, so a case shows just the level,
// session and approval it varies. The strings are taken by value and moved into the request. The
// default operation can stay unnamed because evaluation ignores it.
CapabilityRequest tmuxRequest(AccessLevel access, std::string session, bool ownerApproved,
                              std::string operation = "send") {
    return CapabilityRequest{"tmux", access, ResourceScope::tmux(std::move(session)), ownerApproved,
                             std::move(operation)};
}

// Hands back the decoder's message, which EXPECT_THROW cannot compare. If decoding succeeds, the
// result is the marker "decoded", so a missing exception appears as a plain text mismatch.
// Exceptions of unrelated types are not caught and fail the calling test.
std::string oneKeyFailure(const std::string& text) {
    try {
        (void)ResourceScope::fromJson(parseJson(text));
    } catch (const JsonDecodeError& error) {
        return error.what();
    }
    return "decoded";
}

TEST(AccessLevel, OrderAndRawValues) {
    // Row order matters here: the rows run from least to most access, and the loop compares each
    // one with its predecessor.
    const std::vector<std::pair<AccessLevel, std::string>> table = {
        {AccessLevel::read, "read"},
        {AccessLevel::propose, "propose"},
        {AccessLevel::write, "write"},
        {AccessLevel::execute, "execute"},
        {AccessLevel::administrator, "administrator"},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(rawValue(table[i].first), table[i].second);
        EXPECT_EQ(accessLevelFromRaw(table[i].second), table[i].first);
        EXPECT_EQ(accessLevelFromJson(toJson(table[i].first)), table[i].first);
        // The first row has no predecessor, and i - 1 would wrap round for an unsigned zero.
        // Strict order between neighbours is enough to prove the whole ranking.
        if (i > 0) {
            EXPECT_LT(table[i - 1].first, table[i].first);
        }
    }
    // Raw lookup is exact: no trimming, case folding or abbreviations. Bad text gives an empty
    // optional, not an exception.
    for (const char* text : {"Execute", " execute", "execute ", "", "admin", "READ"})
        EXPECT_FALSE(accessLevelFromRaw(text).has_value()) << text;
    // The JSON route throws where the raw lookup returns empty, and a value that is not a string
    // fails with the same error type as an unknown name.
    EXPECT_THROW(accessLevelFromJson(Json("Write")), JsonDecodeError);
    EXPECT_THROW(accessLevelFromJson(Json(3)), JsonDecodeError);
}

TEST(ResourceScope, JsonFormsRoundTrip) {
    // The payload key depends on the case: "_0" for machine and repository, "session" for tmux,
    // "bundleID" for application, and an empty object for system. Stored data relies on these
    // exact names.
    const std::vector<std::pair<ResourceScope, std::string>> table = {
        {ResourceScope::machine("mac-b"), R"({"machine":{"_0":"mac-b"}})"},
        {ResourceScope::tmux("build"), R"({"tmux":{"session":"build"}})"},
        {ResourceScope::repository("/src/app"), R"({"repository":{"_0":"\/src\/app"}})"},
        {ResourceScope::application("com.apple.Terminal"), R"({"application":{"bundleID":"com.apple.Terminal"}})"},
        {ResourceScope::system(), R"({"system":{}})"},
    };
    for (const auto& [scope, bytes] : table) {
        // The raw strings hold real backslashes, so the repository row expects each slash to be
        // written as an escaped slash. The decode check then proves that the escaped form reads
        // back as "/src/app".
        EXPECT_EQ(writeJson(scope.toJson(), kCanonicalEscaped), bytes);
        EXPECT_EQ(ResourceScope::fromJson(parseJson(bytes)), scope) << bytes;
    }
}

TEST(ResourceScope, DecodingNeedsExactlyOneCaseKey) {
    const std::string message = "Invalid number of keys found, expected one.";
    // The count covers recognised keys only. An empty object and one with just "unrelated" both
    // count as zero, while tmux plus system counts as two, and all three give the same message.
    EXPECT_EQ(oneKeyFailure("{}"), message);
    EXPECT_EQ(oneKeyFailure(R"({"tmux":{"session":"a"},"system":{}})"), message);
    EXPECT_EQ(oneKeyFailure(R"({"unrelated":1})"), message);
    // Keys that name no case are ignored.
    EXPECT_EQ(ResourceScope::fromJson(parseJson(R"({"system":{},"note":"x"})")), ResourceScope::system());
    // The payload must hold its key.
    EXPECT_THROW(ResourceScope::fromJson(parseJson(R"({"tmux":{"_0":"a"}})")), JsonDecodeError);
    // The payload must be an object; a bare string is refused even though machine holds a single
    // text.
    EXPECT_THROW(ResourceScope::fromJson(parseJson(R"({"machine":"a"})")), JsonDecodeError);
}

// Equality needs the same case and the same text. The last check cannot pass by comparing bytes:
// in UTF-8 the precomposed word takes 5 bytes and the decomposed one 6.
TEST(ResourceScope, EqualityByCaseAndText) {
    EXPECT_EQ(ResourceScope::tmux("a"), ResourceScope::tmux("a"));
    EXPECT_NE(ResourceScope::tmux("a"), ResourceScope::tmux("A"));
    // Equal text is not enough, so a machine name can never stand in for a repository path.
    EXPECT_NE(ResourceScope::machine("a"), ResourceScope::repository("a"));
    // Canonically equivalent texts are equal (precomposed and decomposed e-acute).
    EXPECT_EQ(ResourceScope::tmux("caf\u00e9"), ResourceScope::tmux("cafe\u0301"));
}

TEST(PermissionDecision, JsonForms) {
    const std::vector<std::pair<PermissionDecision, std::string>> table = {
        {PermissionDecision::allowed(), R"({"allowed":{}})"},
        {PermissionDecision::approvalRequired(), R"({"approvalRequired":{}})"},
        {PermissionDecision::denied("no"), R"({"denied":{"_0":"no"}})"},
    };
    for (const auto& [decision, bytes] : table) {
        EXPECT_EQ(writeJson(decision.toJson(), kCanonicalEscaped), bytes);
        EXPECT_EQ(PermissionDecision::fromJson(parseJson(bytes)), decision);
    }
    // The reason is part of a denial's identity, which lets the evaluator tests tell one kind of
    // refusal from another.
    EXPECT_NE(PermissionDecision::denied("a"), PermissionDecision::denied("b"));
    // Two recognised keys are refused instead of letting one win, as with resource scopes.
    EXPECT_THROW(PermissionDecision::fromJson(parseJson(R"({"allowed":{},"denied":{"_0":"x"}})")), JsonDecodeError);
}

TEST(GrantAndRequest, JsonRoundTripWithAllKeys) {
    CapabilityGrant grant{"tmux", AccessLevel::execute, ResourceScope::tmux("*"), true};
    // The expected text also fixes key order under kWireDefault. It is not alphabetical: "scope"
    // comes before "ownerApprovalRequired".
    EXPECT_EQ(writeJson(grant.toJson(), kWireDefault),
              R"({"capability":"tmux","maximumAccess":"execute","scope":{"tmux":{"session":"*"}},"ownerApprovalRequired":true})");
    EXPECT_EQ(CapabilityGrant::fromJson(grant.toJson()), grant);

    CapabilityRequest request = tmuxRequest(AccessLevel::write, "main", false, "attach");
    EXPECT_EQ(writeJson(request.toJson(), kWireDefault),
              R"({"capability":"tmux","requestedAccess":"write","scope":{"tmux":{"session":"main"}},"ownerApproved":false,"operation":"attach"})");
    EXPECT_EQ(CapabilityRequest::fromJson(request.toJson()), request);

    // Takes a complete request and removes one key, so the missing operation is the sole cause of
    // the failure. The key is required even though evaluation does not use it.
    Json missing = request.toJson();
    missing.erase("operation");
    EXPECT_THROW(CapabilityRequest::fromJson(missing), JsonDecodeError);
}

// Runs against the real default grant list, so widening or narrowing what ships makes this test
// fail.
TEST(PermissionEvaluator, ShippedGrantDecisions) {
    const CapabilityPermissionEvaluator evaluator(CapabilityPermissionEvaluator::shippedGrants());
    // ASSERT stops the test here if the list is empty, before element 0 is read.
    ASSERT_EQ(evaluator.grants().size(), 1u);
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(evaluator.grants()[0], (CapabilityGrant{"tmux", AccessLevel::execute, ResourceScope::tmux("*"), true}));

    // The reasons are spelled out here, while MatchingRules uses the named constants. Rewording a
    // constant therefore fails in this test.
    const auto noGrant = PermissionDecision::denied("No grant exists for this capability and resource scope.");
    const auto exceeds = PermissionDecision::denied("Requested access exceeds the capability grant.");
    struct Case {
        CapabilityRequest request;
        PermissionDecision expected;
    };
    // The grant allows up to execute on any tmux session, with approval. Execute on "build" waits
    // for approval until the flag is true; administrator ranks above execute, so it is refused
    // even when approved. "Tmux" finds no grant because capability names are case sensitive, and
    // machine("*") does not match a tmux scope.
    const std::vector<Case> cases = {
        {tmuxRequest(AccessLevel::execute, "build", false), PermissionDecision::approvalRequired()},
        {tmuxRequest(AccessLevel::execute, "build", true), PermissionDecision::allowed()},
        {tmuxRequest(AccessLevel::read, "*", true), PermissionDecision::allowed()},
        {tmuxRequest(AccessLevel::administrator, "build", true), exceeds},
        {CapabilityRequest{"Tmux", AccessLevel::read, ResourceScope::tmux("build"), true, "send"}, noGrant},
        {CapabilityRequest{"snapshot", AccessLevel::read, ResourceScope::tmux("build"), true, "x"}, noGrant},
        {CapabilityRequest{"tmux", AccessLevel::read, ResourceScope::system(), true, "x"}, noGrant},
        {CapabilityRequest{"tmux", AccessLevel::read, ResourceScope::machine("*"), true, "x"}, noGrant},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluator.evaluate(c.request), c.expected) << writeJson(c.request.toJson());
}

TEST(PermissionEvaluator, MatchingRules) {
    const auto noGrant = PermissionDecision::denied(kNoGrantDenial);
    const auto exceeds = PermissionDecision::denied(kAccessExceedsGrantDenial);

    // With no grants at all the answer is a denial, so access has to be granted explicitly.
    EXPECT_EQ(CapabilityPermissionEvaluator({}).evaluate(tmuxRequest(AccessLevel::read, "a", true)), noGrant);

    // The first match decides, even when it refuses and a later grant would allow.
    const CapabilityPermissionEvaluator firstMatch({
        {"tmux", AccessLevel::read, ResourceScope::tmux("*"), false},
        {"tmux", AccessLevel::execute, ResourceScope::tmux("main"), false},
    });
    // The wildcard read grant matches "main" first, and write ranks above read, so the search ends
    // in a refusal although the second grant allows execute. List order is therefore part of the
    // policy.
    EXPECT_EQ(firstMatch.evaluate(tmuxRequest(AccessLevel::write, "main", true)), exceeds);
    EXPECT_EQ(firstMatch.evaluate(tmuxRequest(AccessLevel::read, "main", false)), PermissionDecision::allowed());

    // Session names match exactly; "*" is a wildcard only on the grant side.
    const CapabilityPermissionEvaluator named({{"tmux", AccessLevel::write, ResourceScope::tmux("main"), false}});
    EXPECT_EQ(named.evaluate(tmuxRequest(AccessLevel::write, "main", false)), PermissionDecision::allowed());
    // The requested level is within the grant, so these refusals come from the session name alone
    // and are reported as no grant, not as excess access.
    EXPECT_EQ(named.evaluate(tmuxRequest(AccessLevel::write, "Main", false)), noGrant);
    EXPECT_EQ(named.evaluate(tmuxRequest(AccessLevel::write, "*", false)), noGrant);
    EXPECT_EQ(named.evaluate(tmuxRequest(AccessLevel::write, "mai", false)), noGrant);

    // Repositories match whole paths only, never by prefix.
    const CapabilityPermissionEvaluator repo({{"git", AccessLevel::read, ResourceScope::repository("/src"), true}});
    // The request is already approved and asks for the granted level, which leaves the path as the
    // only reason to refuse.
    EXPECT_EQ(repo.evaluate({"git", AccessLevel::read, ResourceScope::repository("/src/app"), true, "x"}), noGrant);
    EXPECT_EQ(repo.evaluate({"git", AccessLevel::read, ResourceScope::repository("/src"), true, "x"}),
              PermissionDecision::allowed());

    // "*" is a wildcard for tmux sessions only.
    const CapabilityPermissionEvaluator stars({
        {"load", AccessLevel::read, ResourceScope::machine("*"), false},
        {"git", AccessLevel::read, ResourceScope::repository("*"), false},
        {"open", AccessLevel::read, ResourceScope::application("*"), false},
    });
    EXPECT_EQ(stars.evaluate({"load", AccessLevel::read, ResourceScope::machine("mac-a"), true, ""}), noGrant);
    EXPECT_EQ(stars.evaluate({"git", AccessLevel::read, ResourceScope::repository("/src"), true, ""}), noGrant);
    EXPECT_EQ(stars.evaluate({"open", AccessLevel::read, ResourceScope::application("com.a"), true, ""}), noGrant);
    // Here "*" matches because both sides hold the same literal text, not because it stands for
    // other machines.
    EXPECT_EQ(stars.evaluate({"load", AccessLevel::read, ResourceScope::machine("*"), true, ""}),
              PermissionDecision::allowed());

    // Covers the remaining scope kinds with grants that need approval. System has no text to
    // compare, so the case alone makes it match.
    const CapabilityPermissionEvaluator other({
        {"open", AccessLevel::read, ResourceScope::application("com.a"), true},
        {"power", AccessLevel::read, ResourceScope::system(), true},
        {"load", AccessLevel::read, ResourceScope::machine("mac-a"), true},
    });
    EXPECT_EQ(other.evaluate({"open", AccessLevel::read, ResourceScope::application("com.b"), true, ""}), noGrant);
    EXPECT_EQ(other.evaluate({"power", AccessLevel::read, ResourceScope::system(), false, ""}),
              PermissionDecision::approvalRequired());
    EXPECT_EQ(other.evaluate({"load", AccessLevel::read, ResourceScope::machine("mac-a"), true, ""}),
              PermissionDecision::allowed());
}

TEST(PermissionEvaluator, LevelsAndApprovalFlag) {
    const CapabilityPermissionEvaluator noApproval({{"tmux", AccessLevel::write, ResourceScope::tmux("*"), false}});
    // Equal levels pass; a grant without approval allows whatever the flag says.
    EXPECT_EQ(noApproval.evaluate(tmuxRequest(AccessLevel::write, "s", false)), PermissionDecision::allowed());
    EXPECT_EQ(noApproval.evaluate(tmuxRequest(AccessLevel::write, "s", true)), PermissionDecision::allowed());
    // Owner approval does not raise the ceiling: execute stays above a write grant even with the
    // flag set.
    EXPECT_EQ(noApproval.evaluate(tmuxRequest(AccessLevel::execute, "s", true)),
              PermissionDecision::denied(kAccessExceedsGrantDenial));
    // The operation takes no part in evaluation.
    EXPECT_EQ(noApproval.evaluate(tmuxRequest(AccessLevel::write, "s", false, "a")),
              noApproval.evaluate(tmuxRequest(AccessLevel::write, "s", false, "b")));
}

}  // namespace
}  // namespace harbinode
