/*
 * Follows an approval from the request it covers to a verified signature. The request is hashed
 * into a digest, the approval's fields are written as canonical bytes, and the signer signs those
 * bytes; the verifier builds them again from what it received. Both sides must therefore arrive at
 * identical bytes even after a JSON trip that drops fractions of a second, which is why times are
 * signed as whole Unix seconds. The tests fix the exact texts, the limits of the time range, both
 * JSON date forms and the changes that must break a signature.
 */
#include "HarbinodeCore/Capabilities/CapabilityApprovalLedger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace harbinode {
namespace {

// Upper case is how the JSON form writes an id; the canonical bytes use lower case.
const char* kExampleId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

CapabilityRequest exampleRequest() {
    return CapabilityRequest{"tmux", AccessLevel::write, ResourceScope::tmux("main"), false, "attach"};
}

// Both times end in .75, which is exact in binary, so tests can see where the fraction is kept and
// where it is dropped.
CapabilityApproval exampleApproval() {
    return CapabilityApproval{*Uuid::parse(kExampleId),
                              CapabilityApproval::digest(exampleRequest()),
                              "mac/a",
                              "mac-b",
                              800000000.75,
                              800000300.75};
}

// A fixed seed gives the same key on each run, and different fill bytes give different keys.
CapabilityApprovalSigner signerFromSeed(std::uint8_t fill) {
    return CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(Bytes(32, fill)));
}

// True for an empty text as well, so the caller checks the length separately.
bool isLowerHex(const std::string& text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(ApprovalDigest, ExampleRequestBytesAndHash) {
    const CapabilityRequest request = exampleRequest();
    // Keys are in alphabetical order at each level and the approval flag is absent. A change to
    // either would alter each digest.
    EXPECT_EQ(CapabilityApproval::digestPayload(request),
              R"({"capability":"tmux","operation":"attach","requestedAccess":"write","scope":{"tmux":{"session":"main"}}})");
    // SHA-256 of exactly those bytes, computed outside the system.
    EXPECT_EQ(CapabilityApproval::digest(request), "8403b5e517ff5e55adb7335b316dd2f6db30bfc3e7cdaef909d5e27d1ce755f9");
}

TEST(ApprovalDigest, BindsEverythingButTheApprovalFlag) {
    const CapabilityRequest base = exampleRequest();
    CapabilityRequest approved = base;
    approved.ownerApproved = true;
    EXPECT_EQ(CapabilityApproval::digest(approved), CapabilityApproval::digest(base));

    std::vector<CapabilityRequest> variants(6, base);
    variants[0].capability = "tmux2";
    variants[1].requestedAccess = AccessLevel::execute;
    // Keeps the text "main" and changes only the kind of scope, so the kind itself must be part of
    // the digest.
    variants[2].scope = ResourceScope::machine("main");
    variants[3].scope = ResourceScope::tmux("main2");
    variants[4].operation = "send";
    variants[5].scope = ResourceScope::system();
    std::vector<std::string> digests = {CapabilityApproval::digest(base)};
    for (const auto& variant : variants) {
        const std::string digest = CapabilityApproval::digest(variant);
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_TRUE(isLowerHex(digest)) << digest;
        // Compared with all earlier digests and not just the base one, so two variants cannot
        // share a digest unnoticed.
        for (const auto& seen : digests) EXPECT_NE(digest, seen);
        digests.push_back(digest);
    }
}

TEST(ApprovalDigest, EscapesSlashesAndControlCharacters) {
    const CapabilityRequest request{"git", AccessLevel::read, ResourceScope::repository("/src/app"), true, "a\tb\x01"};
    EXPECT_EQ(CapabilityApproval::digestPayload(request),
              R"({"capability":"git","operation":"a\tb\u0001","requestedAccess":"read","scope":{"repository":{"_0":"\/src\/app"}}})");
}

TEST(ApprovalCanonicalBytes, LowerCaseIdAndWholeSeconds) {
    const auto bytes = exampleApproval().canonicalData();
    ASSERT_TRUE(bytes.has_value());
    // The time 800000000.75 plus the 978307200 seconds between 1970 and 2001 is 1778307200.75,
    // signed as 1778307200.
    EXPECT_EQ(stringOf(*bytes),
              std::string(R"({"expiresAtSeconds":1778307500,"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f",)") +
                  R"("issuedAtSeconds":1778307200,"requestDigest":"8403b5e517ff5e55adb7335b316dd2f6db30bfc3e7cdaef909d5e27d1ce755f9",)" +
                  R"("sourceMacID":"mac\/a","targetMacID":"mac-b"})");

    // Truncation toward zero on both sides of 1970.
    CapabilityApproval early = exampleApproval();
    // This is 1.9 seconds before 1970. Truncation gives -1, where rounding down would give -2.
    early.issuedAt = -kUnixEpochOffset - 1.9;
    early.expiresAt = -kUnixEpochOffset + 1.9;
    const std::string text = stringOf(*early.canonicalData());
    EXPECT_NE(text.find(R"("issuedAtSeconds":-1,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("expiresAtSeconds":1,)"), std::string::npos) << text;
}

TEST(ApprovalCanonicalBytes, FractionJustBelowAWholeSecondStillTruncates) {
    // t + 978307200.0 rounds up to the next whole second in floating point; the signed count
    // must still be the second that ISO-8601 writes, or the approval fails after transit.
    CapabilityApproval approval = exampleApproval();
    // Doubles near 8e8 lie about 1.2e-7 apart, but near 1.78e9 about 2.4e-7 apart. The fraction
    // fits in the first range and is lost in the sum, so it has to be cut off before the offset is
    // added.
    approval.issuedAt = 800000000.9999999;
    approval.expiresAt = 800000300.9999999;
    const std::string text = stringOf(*approval.canonicalData());
    EXPECT_NE(text.find(R"("expiresAtSeconds":1778307500,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("issuedAtSeconds":1778307200,)"), std::string::npos) << text;

    const auto signer = signerFromSeed(11);
    const CapabilityApprovalVerifier verifier(signer.publicKeyRepresentation());
    const std::string wire = writeJson(signer.sign(approval).toJson(DateForm::iso8601), kWireDefault);
    const auto received = SignedCapabilityApproval::fromJson(parseJson(wire), DateForm::iso8601);
    // The text form carries whole seconds only, so the received time differs from the signed one,
    // yet both give the same canonical bytes.
    EXPECT_EQ(received.approval.issuedAt, 800000000.0);
    EXPECT_TRUE(verifier.verify(received));
}

TEST(ApprovalCanonicalBytes, TimesOutsideSixtyFourBitSecondsHaveNone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto signer = signerFromSeed(7);
    const CapabilityApprovalVerifier verifier(signer.publicKeyRepresentation());
    const SignedCapabilityApproval good = signer.sign(exampleApproval());

    // The largest signed 64-bit number is about 9.22e18, so these still fit after the epoch offset
    // is added, while 9.3e18 below does not.
    for (double fits : {9.2e18, -9.2e18}) {
        CapabilityApproval approval = exampleApproval();
        approval.expiresAt = fits;
        EXPECT_TRUE(approval.canonicalData().has_value()) << fits;
    }
    for (double bad : {9.3e18, -9.3e18, 1e300, nan, inf, -inf}) {
        // Spoils one time at a time, so a range check on only one of the two fields would be
        // noticed.
        for (int field = 0; field < 2; ++field) {
            CapabilityApproval approval = exampleApproval();
            (field == 0 ? approval.issuedAt : approval.expiresAt) = bad;
            EXPECT_FALSE(approval.canonicalData().has_value()) << bad;
            EXPECT_THROW(signer.sign(approval), CapabilityApprovalError) << bad;
            // Carries a real signature from the right key next to a time that has no canonical
            // bytes. Signing such an approval throws, but verifying it simply answers false.
            SignedCapabilityApproval forged = good;
            forged.approval = approval;
            EXPECT_FALSE(verifier.verify(forged)) << bad;
        }
    }
}

TEST(ApprovalJson, FormsInBothDateForms) {
    const CapabilityApproval approval = exampleApproval();
    const std::string digest = approval.requestDigest;
    // The wire form keeps its own key order and the fraction; only the canonical bytes are sorted
    // and cut to seconds.
    EXPECT_EQ(writeJson(approval.toJson(DateForm::number), kWireDefault),
              std::string(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestDigest":")") + digest +
                  R"(","sourceMacID":"mac\/a","targetMacID":"mac-b","issuedAt":800000000.75,"expiresAt":800000300.75})");
    EXPECT_EQ(writeJson(approval.toJson(DateForm::iso8601), kWireDefault),
              std::string(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","requestDigest":")") + digest +
                  R"(","sourceMacID":"mac\/a","targetMacID":"mac-b","issuedAt":"2026-05-09T06:13:20Z","expiresAt":"2026-05-09T06:18:20Z"})");

    // Lower-case ids read too; a date in the other form fails; every key is required.
    Json lower = approval.toJson(DateForm::number);
    lower["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
    EXPECT_EQ(CapabilityApproval::fromJson(lower, DateForm::number), approval);
    EXPECT_THROW(CapabilityApproval::fromJson(approval.toJson(DateForm::number), DateForm::iso8601), JsonDecodeError);
    EXPECT_THROW(CapabilityApproval::fromJson(approval.toJson(DateForm::iso8601), DateForm::number), JsonDecodeError);
    for (const char* key : {"id", "requestDigest", "sourceMacID", "targetMacID", "issuedAt", "expiresAt"}) {
        // A new copy each time, so exactly one key is missing.
        Json missing = approval.toJson(DateForm::number);
        missing.erase(key);
        EXPECT_THROW(CapabilityApproval::fromJson(missing, DateForm::number), JsonDecodeError) << key;
    }
    Json badId = approval.toJson(DateForm::number);
    badId["id"] = "not-a-uuid";
    EXPECT_THROW(CapabilityApproval::fromJson(badId, DateForm::number), JsonDecodeError);
}

TEST(ApprovalSignature, IssuedSignedSentAndVerifiedInEitherDateForm) {
    const auto signer = signerFromSeed(42);
    const Bytes publicKey = signer.publicKeyRepresentation();
    ASSERT_EQ(publicKey.size(), 32u);
    // The private representation is the 32-byte seed itself, so it can be stored and loaded again
    // as it is.
    EXPECT_EQ(signer.privateKeyRepresentation(), Bytes(32, 42));

    for (DateForm form : {DateForm::number, DateForm::iso8601}) {
        CapabilityApprovalLedger coordinator;
        // A time with a fraction: ISO-8601 drops it in transit.
        const CapabilityApproval approval =
            coordinator.issue(exampleRequest(), "mac-a", "mac-b", 800000000.987654, 300);
        const SignedCapabilityApproval signedApproval = signer.sign(approval);
        EXPECT_EQ(signedApproval.approval, approval);
        EXPECT_EQ(signedApproval.signerPublicKey, publicKey);
        EXPECT_EQ(signedApproval.signature.size(), 64u);

        const std::string wire = writeJson(signedApproval.toJson(form), kWireDefault);
        const auto received = SignedCapabilityApproval::fromJson(parseJson(wire), form);
        // The number form brings the approval back unchanged. ISO-8601 loses the .987654, so the
        // received approval is no longer equal, but it must still verify below.
        EXPECT_EQ(received.approval == approval, form == DateForm::number);

        // The braces matter: with round ones this line would declare a function taking a parameter
        // named publicKey.
        const CapabilityApprovalVerifier verifier{Bytes(publicKey)};
        EXPECT_EQ(verifier.publicKey(), publicKey);
        EXPECT_TRUE(verifier.verify(received));
        EXPECT_TRUE(verifier.verify(signedApproval));
    }
}

TEST(ApprovalSignature, RefusedWhenKeySignatureOrFieldsChange) {
    const auto owner = signerFromSeed(1);
    const auto stranger = signerFromSeed(2);
    const CapabilityApprovalVerifier verifier(owner.publicKeyRepresentation());
    const SignedCapabilityApproval good = owner.sign(exampleApproval());
    // The refusals below prove something only if the unchanged approval is accepted.
    ASSERT_TRUE(verifier.verify(good));

    // Valid for its own key, but not the pinned one.
    EXPECT_FALSE(verifier.verify(stranger.sign(exampleApproval())));
    SignedCapabilityApproval claimed = stranger.sign(exampleApproval());
    // Names the pinned key but keeps the stranger's signature, so comparing the key field alone
    // would not be enough to refuse it.
    claimed.signerPublicKey = owner.publicKeyRepresentation();
    EXPECT_FALSE(verifier.verify(claimed));

    // An Ed25519 signature has 64 bytes. At 65 the first 64 are still correct, so the extra byte
    // alone must cause the refusal.
    for (std::size_t length : {0u, 63u, 65u}) {
        SignedCapabilityApproval changed = good;
        changed.signature.resize(length, 0);
        EXPECT_FALSE(verifier.verify(changed)) << length;
    }
    SignedCapabilityApproval flipped = good;
    // Flips a single bit and leaves the length right.
    flipped.signature[10] ^= 1;
    EXPECT_FALSE(verifier.verify(flipped));

    using Change = void (*)(CapabilityApproval&);
    // Changes one signed field per row. The digest row picks a digit that differs from the present
    // one, so it cannot leave the text as it was.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"issuedAt +1 s", [](CapabilityApproval& a) { a.issuedAt += 1; }},
        {"expiresAt -1 s", [](CapabilityApproval& a) { a.expiresAt -= 1; }},
        {"id", [](CapabilityApproval& a) { a.id = Uuid::random(); }},
        {"requestDigest", [](CapabilityApproval& a) { a.requestDigest[0] = a.requestDigest[0] == '0' ? '1' : '0'; }},
        {"sourceMacID", [](CapabilityApproval& a) { a.sourceMacID += "x"; }},
        {"targetMacID", [](CapabilityApproval& a) { a.targetMacID = "mac-c"; }},
    };
    for (const auto& [name, change] : changes) {
        SignedCapabilityApproval changed = good;
        change(changed.approval);
        EXPECT_FALSE(verifier.verify(changed)) << name;
    }
    // A change inside the same whole second is not signed.
    SignedCapabilityApproval fraction = good;
    // From .75 to .95 stays within the same second, so the canonical bytes do not change; adding
    // 0.3 would cross into the next.
    fraction.approval.issuedAt += 0.2;
    EXPECT_TRUE(verifier.verify(fraction));
}

TEST(ApprovalSignature, VerifierNeedsThirtyTwoBytes) {
    const Bytes publicKey = signerFromSeed(3).publicKeyRepresentation();
    for (std::size_t length : {0u, 31u, 33u, 64u}) {
        Bytes key = publicKey;
        // Cuts the real key or pads it with zeros, so the longer ones begin with a valid key and
        // must still be refused.
        key.resize(length, 0);
        EXPECT_THROW(CapabilityApprovalVerifier{key}, CapabilityApprovalError) << length;
    }
    EXPECT_NO_THROW(CapabilityApprovalVerifier{publicKey});
}

TEST(ApprovalSignature, SignsArbitraryBytesAsGiven) {
    const auto signer = signerFromSeed(9);
    const Bytes message = bytesOf("receipt bytes");
    const Bytes signature = signer.signature(message);
    EXPECT_EQ(signature.size(), 64u);
    // Plain Ed25519 verification accepts the signature, so the message is signed without any
    // prefix or hashing step of its own.
    EXPECT_TRUE(ed25519Verify(signer.publicKeyRepresentation(), message, signature));
    EXPECT_FALSE(ed25519Verify(signer.publicKeyRepresentation(), bytesOf("receipt bytes\n"), signature));
}

TEST(SignedApprovalJson, Base64FieldsAndTypes) {
    const SignedCapabilityApproval signedApproval = signerFromSeed(5).sign(exampleApproval());
    const Json json = signedApproval.toJson(DateForm::number);
    EXPECT_EQ(json["signerPublicKey"].get<std::string>(), base64Encode(signedApproval.signerPublicKey));
    // 64 bytes make 22 groups of up to three, each written as four characters with padding: 88.
    EXPECT_EQ(json["signature"].get<std::string>().size(), 88u);
    EXPECT_EQ(SignedCapabilityApproval::fromJson(json, DateForm::number), signedApproval);

    // Lengths are not checked on reading; malformed base64 is.
    Json shortKey = json;
    // A 31-byte key is read without complaint; the length counts only when a verifier is built or
    // a signature is checked.
    shortKey["signerPublicKey"] = base64Encode(Bytes(31, 1));
    EXPECT_EQ(SignedCapabilityApproval::fromJson(shortKey, DateForm::number).signerPublicKey.size(), 31u);
    Json badBase64 = json;
    // The spaces and the exclamation mark are outside the base64 alphabet, so decoding itself
    // fails.
    badBase64["signature"] = "not base64!";
    EXPECT_THROW(SignedCapabilityApproval::fromJson(badBase64, DateForm::number), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
