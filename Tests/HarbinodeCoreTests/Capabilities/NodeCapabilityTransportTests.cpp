/*
 * Exercises the rules for capability names, requests and receipts, then the code that turns a
 * stored secret or a pinned host key into an accept or refuse decision. Two paths into a value are
 * told apart: constructors that apply a rule and throw, and fromJson, which insists on keys and
 * types but lets through text a constructor would refuse. The credential tests put a secret store
 * behind a provider and read the outcome as an error kind, using an in-memory store for a real
 * item and a fixed-status store for replies that are hard to provoke. Text comparison under
 * Unicode canonical equivalence is checked for both arguments and host key pins.
 */
#include "HarbinodeCore/Capabilities/NodeCapabilityTransport.hpp"
#include "Support/Fakes/InMemorySecretStore.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace harbinode {
namespace {

// Answers every lookup with one fixed status.
class FixedStatusStore final : public SecretStore {
public:
    // The status is set once here, so a provider built on this store meets the same answer
    // whichever operation it calls.
    explicit FixedStatusStore(SecretStatus status) : status_(status) {}
    // No bytes accompany the status, so a test using this store can only observe how the status
    // itself is translated.
    SecretLookup find(const std::string&, const std::string&) override { return {status_, std::nullopt}; }
    SecretStatus add(const std::string&, const std::string&, const Bytes&) override { return status_; }
    SecretStatus update(const std::string&, const std::string&, const Bytes&) override { return status_; }
    SecretStatus remove(const std::string&, const std::string&) override { return status_; }

private:
    SecretStatus status_;
};

// Turns a thrown credential error into a value that EXPECT_EQ can compare. An absent result means
// the call returned normally; an exception of another type is not caught and fails the test.
std::optional<KeychainCredentialError::Kind> credentialFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeychainCredentialError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The default has the user@host form, so tests that don't care about the endpoint can leave it
// out.
NodeEndpoint endpoint(std::string text = "owner@mac-b") { return NodeEndpoint(std::move(text)); }

TEST(NodeCapabilityID, Rule) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The pairs mark the edges of the rule: "ab" passes while "a" is too short, a digit may appear
    // later but not first, and dots or hyphens may end the name, as in "a..". Capitals,
    // underscores, blanks, line feeds and non-ASCII letters are refused.
    const std::vector<Case> cases = {
        {"tmux", true}, {"ab", true},   {"build.test-2", true}, {"a", false},   {"Tmux", false},
        {"tMux", false}, {"2fa", false}, {"tmux_send", false},  {"", false},    {"tmux\n", false},
        {"a..", true},  {"a-", true},   {"t\u00e9", false},     {"a b", false},
    };
    for (const auto& c : cases) {
        // The predicate and the constructor are checked on the same text so that they cannot drift
        // apart.
        EXPECT_EQ(NodeCapabilityID::isValid(c.text), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(NodeCapabilityID(c.text).description(), c.text);
        } else {
            EXPECT_THROW(NodeCapabilityID{c.text}, RemotePaneError) << c.text;
        }
    }
}

TEST(NodeCapabilityID, JsonReadsAnyText) {
    const NodeCapabilityID id("build.test-2");
    EXPECT_EQ(writeJson(id.toJson()), R"({"rawValue":"build.test-2"})");
    // Going through written text, not just the Json value, brings the writer and the parser into
    // the check.
    EXPECT_EQ(NodeCapabilityID::fromJson(parseJson(writeJson(id.toJson()))), id);
    EXPECT_EQ(NodeCapabilityID::fromJson(parseJson(R"({"rawValue":"Has Capitals"})")).rawValue(), "Has Capitals");
    // The text must sit under "rawValue"; a differently named key counts as missing.
    EXPECT_THROW(NodeCapabilityID::fromJson(parseJson(R"({"value":"tmux"})")), JsonDecodeError);
    EXPECT_EQ(std::hash<NodeCapabilityID>{}(id), std::hash<NodeCapabilityID>{}(NodeCapabilityID("build.test-2")));
}

TEST(NodeCapabilityRequest, TextCapabilityIsCheckedAndIdentifierIsNot) {
    // The overload taking plain text applies the name rule, so the capital in "Tmux" makes
    // construction throw.
    EXPECT_THROW(NodeCapabilityRequest(endpoint(), std::string("Tmux"), {}, true), RemotePaneError);
    const NodeCapabilityRequest fromText(endpoint(), std::string("tmux"), {{"session", "build"}}, true);
    const NodeCapabilityRequest fromID(endpoint(), NodeCapabilityID("tmux"), {{"session", "build"}}, true);
    EXPECT_EQ(fromText, fromID);
    EXPECT_EQ(fromID.capability(), "tmux");
    // The approval flag takes part in equality: two requests that differ in nothing else are
    // unequal.
    EXPECT_NE(fromText, NodeCapabilityRequest(endpoint(), NodeCapabilityID("tmux"), {{"session", "build"}}, false));
    // Argument tables compare as tables of texts: canonically equal names and values are equal.
    EXPECT_EQ(NodeCapabilityRequest(endpoint(), NodeCapabilityID("tmux"), {{"caf\u00e9", "\u00c5"}}, true),
              NodeCapabilityRequest(endpoint(), NodeCapabilityID("tmux"), {{"cafe\u0301", "A\u030a"}}, true));
    // Canonical equivalence joins composed and decomposed spellings but does not drop accents, so
    // "café" and "cafe" stay different names.
    EXPECT_NE(NodeCapabilityRequest(endpoint(), NodeCapabilityID("tmux"), {{"caf\u00e9", "1"}}, true),
              NodeCapabilityRequest(endpoint(), NodeCapabilityID("tmux"), {{"cafe", "1"}}, true));
}

TEST(NodeCapabilityRequest, JsonFormAndReadingChecksNothing) {
    const NodeCapabilityRequest request(endpoint(), NodeCapabilityID("tmux"), {{"path", "/tmp"}}, false);
    // Pins the exact wire text: keys in this order, the capability as a bare string, and "/"
    // written as "\/".
    EXPECT_EQ(writeJson(request.toJson()),
              R"({"target":{"value":"owner@mac-b"},"capability":"tmux","arguments":{"path":"\/tmp"},)"
              R"("requiresOwnerApproval":false})");
    EXPECT_EQ(NodeCapabilityRequest::fromJson(parseJson(writeJson(request.toJson()))), request);

    // Neither the endpoint without "@" nor the capability with capitals and a blank is refused
    // here, so code that receives a decoded request cannot assume the name rule holds.
    const auto read = NodeCapabilityRequest::fromJson(parseJson(
        R"({"target":{"value":"no at sign"},"capability":"Bad Name","arguments":{},"requiresOwnerApproval":true})"));
    EXPECT_EQ(read.capability(), "Bad Name");
    EXPECT_EQ(read.target().value(), "no at sign");
    for (const char* key : {"target", "capability", "arguments", "requiresOwnerApproval"}) {
        // A fresh copy is taken on each pass so that exactly one key is missing when the read is
        // expected to fail.
        auto missing = request.toJson();
        missing.erase(key);
        EXPECT_THROW(NodeCapabilityRequest::fromJson(missing), JsonDecodeError) << key;
    }
    auto badArgument = request.toJson();
    // A number is refused as an argument value; it is not converted to the text "1".
    badArgument["arguments"]["n"] = 1;
    EXPECT_THROW(NodeCapabilityRequest::fromJson(badArgument), JsonDecodeError);
}

TEST(NodeCapabilityReceipt, JsonInEitherDateForm) {
    // The half second has an exact binary form, so the written number and the equality after
    // reading need no tolerance.
    const NodeCapabilityReceipt receipt(*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "tmux", true, "ok\n",
                                       800000000.5);
    const Json number = receipt.toJson(DateForm::number);
    EXPECT_EQ(writeJson(number),
              R"({"requestID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","capability":"tmux","succeeded":true,)"
              R"("output":"ok\n","completedAt":800000000.5})");
    EXPECT_EQ(NodeCapabilityReceipt::fromJson(parseJson(writeJson(number)), DateForm::number), receipt);

    // A whole second is used for the ISO 8601 form, so equality does not depend on how that text
    // treats fractions.
    const NodeCapabilityReceipt whole(receipt.requestID(), "tmux", false, "", 800000000);
    EXPECT_EQ(NodeCapabilityReceipt::fromJson(whole.toJson(DateForm::iso8601), DateForm::iso8601), whole);

    auto badID = number;
    // The identifier must parse as a UUID, and a malformed one is reported as a decode error like
    // a missing key.
    badID["requestID"] = "nope";
    EXPECT_THROW(NodeCapabilityReceipt::fromJson(badID, DateForm::number), JsonDecodeError);
    auto missing = number;
    missing.erase("output");
    EXPECT_THROW(NodeCapabilityReceipt::fromJson(missing, DateForm::number), JsonDecodeError);
}

TEST(SSHKeychainReference, JsonAndEquality) {
    const SSHKeychainReference reference{"com.quarn.harbinode.ssh", "owner"};
    EXPECT_EQ(writeJson(reference.toJson()), R"({"service":"com.quarn.harbinode.ssh","account":"owner"})");
    EXPECT_EQ(SSHKeychainReference::fromJson(reference.toJson()), reference);
    // The account is case-sensitive. The extra parentheses keep the preprocessor from splitting
    // the braced value at its comma.
    EXPECT_NE(reference, (SSHKeychainReference{"com.quarn.harbinode.ssh", "Owner"}));
}

TEST(KeychainCredentialError, Descriptions) {
    using K = KeychainCredentialError::Kind;
    // EXPECT_STREQ compares the characters; what() returns a pointer, and comparing pointers would
    // say nothing about the text.
    EXPECT_STREQ(KeychainCredentialError(K::unavailable).what(), "macOS Keychain is unavailable on this platform.");
    EXPECT_STREQ(KeychainCredentialError(K::missing).what(), "The approved SSH identity is not present in Keychain.");
    EXPECT_STREQ(KeychainCredentialError(K::invalidReference).what(), "The SSH Keychain reference is invalid.");
    // Compared and hashed by case.
    const std::unordered_set<KeychainCredentialError> errors = {
        KeychainCredentialError(K::missing), KeychainCredentialError(K::missing), KeychainCredentialError(K::unavailable)};
    // Three errors go in and two are of the same kind, so two remain. This needs equality and hash
    // to agree.
    EXPECT_EQ(errors.size(), 2u);
}

TEST(SecretStoreCredentialProvider, FoundItemGivesTheReferenceText) {
    auto store = std::make_shared<InMemorySecretStore>();
    // An assertion, because the lookup below means nothing unless the item was really stored.
    ASSERT_EQ(store->add("svc", "acct", bytesOf("secret")).kind, SecretStatus::Kind::success);
    const SecretStoreCredentialProvider provider(SSHKeychainReference{"svc", "acct"}, store);

    // "@" before the endpoint even when the endpoint holds "@" itself; the secret never appears.
    const SSHCredential credential = provider.credential(endpoint("user@host"));
    EXPECT_EQ(credential.kind(), SSHCredential::Kind::keychainReference);
    // The text is service, "/", account, "@", endpoint: "svc" and "acct" with "user@host" give two
    // "@" signs, so splitting at the last one would not recover the endpoint.
    EXPECT_EQ(credential.reference(), "svc/acct@user@host");
}

TEST(SecretStoreCredentialProvider, StoreStatusesMapToErrors) {
    using K = KeychainCredentialError::Kind;
    struct Case {
        SecretStatus status;
        K expected;
    };
    // Of these statuses, itemNotFound alone becomes missing. A failure code and even
    // duplicateItem, an odd reply to a lookup, become unavailable, so a store problem is not
    // reported as an absent identity.
    const std::vector<Case> cases = {
        {{SecretStatus::Kind::itemNotFound, 0}, K::missing},
        {{SecretStatus::Kind::unavailable, 0}, K::unavailable},
        {{SecretStatus::Kind::failure, -1}, K::unavailable},
        {{SecretStatus::Kind::duplicateItem, 0}, K::unavailable},
    };
    for (const auto& c : cases) {
        const SecretStoreCredentialProvider provider(SSHKeychainReference{"svc", "acct"},
                                                     std::make_shared<FixedStatusStore>(c.status));
        EXPECT_EQ(credentialFailure([&] { provider.credential(endpoint()); }), c.expected);
    }
    // An empty store: the item is missing.
    const SecretStoreCredentialProvider empty(SSHKeychainReference{"svc", "acct"},
                                              std::make_shared<InMemorySecretStore>());
    EXPECT_EQ(credentialFailure([&] { empty.credential(endpoint()); }), K::missing);
}

TEST(TailscaleSSHCredentialProvider, AlwaysTheTailnetIdentity) {
    const TailscaleSSHCredentialProvider provider;
    EXPECT_EQ(provider.credential(endpoint()).kind(), SSHCredential::Kind::tailscaleIdentity);
    // A port in the endpoint text does not change the kind of credential.
    EXPECT_EQ(provider.credential(endpoint("x@y:22")).kind(), SSHCredential::Kind::tailscaleIdentity);
}

TEST(PinnedSSHHostKeyValidator, ExactComparison) {
    using K = KeychainCredentialError::Kind;
    // The table maps an endpoint to the fingerprint expected there; both sides have to match for
    // validation to pass.
    const PinnedSSHHostKeyValidator validator(std::map<std::string, std::string>{{"owner@mac-b", "SHA256:AbC+/1="}});
    struct Case {
        std::string fingerprint;
        std::string endpoint;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"SHA256:AbC+/1=", "owner@mac-b", true},
        {"SHA256:abc+/1=", "owner@mac-b", false},   // no case folding
        {"SHA256:AbC+/1= ", "owner@mac-b", false},  // no trimming
        {"", "owner@mac-b", false},
        {"SHA256:AbC+/1=", "owner@mac-c", false},   // no pin: same error as a wrong fingerprint
        {"SHA256:AbC+/1=", " owner@mac-b", false},
    };
    for (const auto& c : cases) {
        // validate returns nothing useful to compare: acceptance shows as no exception, refusal as
        // a thrown kind.
        const auto failure = credentialFailure([&] { validator.validate(c.fingerprint, NodeEndpoint(c.endpoint)); });
        if (c.accepted) {
            EXPECT_FALSE(failure) << c.fingerprint << " " << c.endpoint;
        } else {
            EXPECT_EQ(failure, K::invalidReference) << c.fingerprint << " " << c.endpoint;
        }
    }
    // With no pins at all the validator refuses. It does not accept a host key on first sight.
    const PinnedSSHHostKeyValidator none(std::map<std::string, std::string>{});
    EXPECT_EQ(credentialFailure([&] { none.validate("x", endpoint()); }), K::invalidReference);

    // Texts compare under canonical equivalence: another normalisation form of the same pin and
    // endpoint is the same text.
    const PinnedSSHHostKeyValidator unicode(
        std::map<std::string, std::string>{{"owner@caf\u00e9", "cl\u00e9-\u00c5"}});
    // This endpoint spells the accent as "e" plus a combining mark, while the pin table uses the
    // single composed character.
    const NodeEndpoint decomposed = NodeEndpoint::fromJson(parseJson("{\"value\":\"owner@cafe\u0301\"}"));
    EXPECT_FALSE(credentialFailure([&] { unicode.validate("cle\u0301-A\u030a", decomposed); }));
    // Dropping the accents gives a different text, so equivalence does not loosen the match to
    // look-alike letters.
    EXPECT_EQ(credentialFailure([&] { unicode.validate("cle-A", decomposed); }), K::invalidReference);
}

}  // namespace
}  // namespace harbinode
