/*
 * Covers job receipts from their canonical bytes, through signing and JSON storage, to the check
 * against a pinned owner key. A signature covers canonicalData(), which drops fractions of a
 * second, so a receipt can lose its fraction in ISO storage and still verify.
 * SignedJobReceipt::isValid() checks the signature against the key carried with the receipt,
 * whereas CapabilityApprovalVerifier also demands that this key be the pinned one. Malformed JSON
 * throws while decoding, but well-formed JSON with altered contents decodes and is merely invalid.
 */
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Records/JobReceipt.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "Support/TestValues.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

using testing::uuid;
using testing::at;
using testing::signerFrom;

// The id and times are fixed, so two calls with the same arguments give equal receipts, and tests
// rely on that to rebuild the signed content. The 0.75 second fraction is there to show where
// fractions survive and where they are lost.
JobReceipt sampleReceipt(std::optional<std::string> commit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
                         std::optional<Uuid> agentRequestID = std::nullopt) {
    return JobReceipt(uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "swift test", "mac-a", "Mac B", std::move(commit),
                      true, "Tests passed: 12 of 12 in src/app", {"Build complete", "Executed 12 tests"},
                      at("2026-03-01T09:30:00Z", 0.75), agentRequestID, std::nullopt);
}

TEST(JobReceiptCanonicalData, IsCompactSortedWithRawSlashesAndWholeSeconds) {
    const JobReceipt receipt(uuid("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "t", "mac-a", "Mac B", std::nullopt, false,
                             "a/b \"q\"\n", {}, at("2026-03-01T09:30:00Z", 0.999), std::nullopt, std::nullopt);
    // The fraction 0.999 is cut off, not rounded up to 09:30:01, and the id given in lower case
    // comes out in upper case. Absent optionals leave no key at all, while an empty detail list is
    // still written as []. Signatures depend on these exact bytes, so any change here invalidates
    // stored receipts.
    EXPECT_EQ(stringOf(receipt.canonicalData()),
              R"({"detail":[],"finishedAt":"2026-03-01T09:30:00Z","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
              R"("message":"a/b \"q\"\n","sourceMacID":"mac-a","succeeded":false,"targetMacName":"Mac B","title":"t"})");
}

TEST(JobReceiptCanonicalData, CarriesEveryOptionalKeyInByteOrder) {
    const JobReceipt receipt(uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "t", "s", "m", "abc", true, "ok", {"x"},
                             at("2026-03-01T09:30:00Z"), uuid("00000000-0000-4000-8000-000000000001"),
                             uuid("00000000-0000-4000-8000-000000000002"));
    // Byte order decides close neighbours by their first differing letter: sourceMacID,
    // standingRuleID and succeeded sort by o, t and u.
    EXPECT_EQ(stringOf(receipt.canonicalData()),
              R"({"agentRequestID":"00000000-0000-4000-8000-000000000001","commit":"abc","detail":["x"],)"
              R"("finishedAt":"2026-03-01T09:30:00Z","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","message":"ok",)"
              R"("sourceMacID":"s","standingRuleID":"00000000-0000-4000-8000-000000000002","succeeded":true,)"
              R"("targetMacName":"m","title":"t"})");
}

TEST(JobReceipt, FractionsDifferOnlyInEqualityNotInSignedBytes) {
    const JobReceipt a = sampleReceipt();
    // A copy of a in which the fraction alone differs, 0.1 in place of 0.75.
    const JobReceipt b(a.id(), a.title(), a.sourceMacID(), a.targetMacName(), a.commit(), a.succeeded(), a.message(),
                       a.detail(), at("2026-03-01T09:30:00Z", 0.1), a.agentRequestID(), a.standingRuleID());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.canonicalData(), b.canonicalData());
    const SignedJobReceipt signedA(a, signerFrom(7));
    // The signature made over a also holds for b, since both give the same canonical bytes.
    EXPECT_TRUE(SignedJobReceipt(b, signedA.signerPublicKey(), signedA.signature()).isValid());
}

TEST(JobReceipt, AnsweringReplacesOnlyTheRequestID) {
    const Uuid request = uuid("00000000-0000-4000-8000-0000000000AA");
    const JobReceipt original = sampleReceipt(std::nullopt, uuid("00000000-0000-4000-8000-0000000000BB"));
    const JobReceipt answering = original.answering(request);
    EXPECT_EQ(answering.agentRequestID(), request);
    // Putting the old request ID back must restore full equality, which proves that no other field
    // was touched.
    EXPECT_EQ(answering.answering(original.agentRequestID()), original);
    EXPECT_EQ(original.answering(std::nullopt).agentRequestID(), std::nullopt);
    // The original keeps its own request ID, so answering() returns a changed copy.
    EXPECT_EQ(original.agentRequestID(), uuid("00000000-0000-4000-8000-0000000000BB"));
}

TEST(SignedJobReceipt, SignedReceiptIsValidAndCarriesTheSignerKey) {
    const CapabilityApprovalSigner signer = signerFrom(7);
    const SignedJobReceipt signedReceipt(sampleReceipt(), signer);
    EXPECT_EQ(signedReceipt.signerPublicKey(), signer.publicKeyRepresentation());
    // 64 bytes is the fixed length of an Ed25519 signature.
    EXPECT_EQ(signedReceipt.signature().size(), 64u);
    EXPECT_TRUE(signedReceipt.isValid());
    // Verifies without going through isValid(), over the bytes of a freshly built sample, so the
    // signature is shown to cover canonicalData() itself and not some other encoding.
    EXPECT_TRUE(ed25519Verify(signer.publicKeyRepresentation(), sampleReceipt().canonicalData(),
                              signedReceipt.signature()));
}

TEST(SignedJobReceipt, AnyChangeToTheReceiptMakesItInvalid) {
    const SignedJobReceipt good(sampleReceipt(), signerFrom(7));
    const JobReceipt& r = good.receipt();
    // Each entry alters a single field of the signed receipt. The finish time moves by a whole
    // second because a smaller step could stay within the same second and leave the signed bytes
    // unchanged.
    const std::vector<JobReceipt> changed{
        JobReceipt(r.id(), r.title(), r.sourceMacID(), r.targetMacName(), r.commit(), false, r.message(), r.detail(),
                   r.finishedAt(), r.agentRequestID(), r.standingRuleID()),
        JobReceipt(r.id(), r.title(), r.sourceMacID(), r.targetMacName(), r.commit(), r.succeeded(), r.message() + ".",
                   r.detail(), r.finishedAt(), r.agentRequestID(), r.standingRuleID()),
        JobReceipt(r.id(), r.title(), r.sourceMacID(), r.targetMacName(), std::nullopt, r.succeeded(), r.message(),
                   r.detail(), r.finishedAt(), r.agentRequestID(), r.standingRuleID()),
        JobReceipt(r.id(), r.title(), r.sourceMacID(), r.targetMacName(), r.commit(), r.succeeded(), r.message(), {},
                   r.finishedAt(), r.agentRequestID(), r.standingRuleID()),
        JobReceipt(r.id(), r.title(), r.sourceMacID(), r.targetMacName(), r.commit(), r.succeeded(), r.message(),
                   r.detail(), r.finishedAt() + 1, r.agentRequestID(), r.standingRuleID()),
        r.answering(uuid("00000000-0000-4000-8000-0000000000CC")),
    };
    for (const JobReceipt& receipt : changed) {
        EXPECT_FALSE(SignedJobReceipt(receipt, good.signerPublicKey(), good.signature()).isValid());
    }
}

TEST(SignedJobReceipt, AlteredStoredJsonIsInvalid) {
    const SignedJobReceipt good(sampleReceipt(), signerFrom(7));
    // The edit keeps the JSON well formed, so decoding succeeds and the damage shows up in
    // isValid() instead of as an exception.
    Json json = good.toJson(DateForm::iso8601);
    json["receipt"]["targetMacName"] = "Mac C";
    EXPECT_FALSE(SignedJobReceipt::fromJson(json, DateForm::iso8601).isValid());
}

TEST(SignedJobReceipt, BadKeysAndSignaturesAreInvalidAndFingerprintStillWorks) {
    const SignedJobReceipt good(sampleReceipt(), signerFrom(7));
    // An Ed25519 public key has 32 bytes, so this leaves 31. Such a key must yield false, not an
    // exception.
    Bytes shortKey = good.signerPublicKey();
    shortKey.pop_back();
    const SignedJobReceipt withShortKey(good.receipt(), shortKey, good.signature());
    EXPECT_FALSE(withShortKey.isValid());
    // Six bytes as two hex digits each, plus five colons, make 17 characters whatever the length
    // of the key.
    EXPECT_EQ(withShortKey.signerFingerprint().size(), 17u);

    Bytes shortSignature = good.signature();
    shortSignature.pop_back();
    EXPECT_FALSE(SignedJobReceipt(good.receipt(), good.signerPublicKey(), shortSignature).isValid());
    // Empty key and signature are a plain false as well.
    EXPECT_FALSE(SignedJobReceipt(good.receipt(), Bytes{}, Bytes{}).isValid());
}

TEST(SignedJobReceipt, FingerprintIsTheFirstSixDigestBytes) {
    const SignedJobReceipt good(sampleReceipt(), signerFrom(7));
    // Two hex digits stand for one byte, so the first 12 digits cover the six bytes of the
    // fingerprint.
    const std::string digest = hexLower(sha256(good.signerPublicKey()));
    const std::string expected = digest.substr(0, 2) + ":" + digest.substr(2, 2) + ":" + digest.substr(4, 2) + ":" +
                                 digest.substr(6, 2) + ":" + digest.substr(8, 2) + ":" + digest.substr(10, 2);
    EXPECT_EQ(good.signerFingerprint(), expected);
    // Known value: SHA-256 of no bytes starts e3b0c44298fc.
    EXPECT_EQ(SignedJobReceipt(good.receipt(), Bytes{}, Bytes{}).signerFingerprint(), "e3:b0:c4:42:98:fc");
}

TEST(SignedJobReceipt, JsonRoundTripKeepsValidityThoughTheFractionIsLost) {
    const SignedJobReceipt original(sampleReceipt(), signerFrom(7));
    // Goes through real text with the stored-file format, not just a Json value, so escaping and
    // parsing are part of the round trip.
    const std::string text = writeJson(original.toJson(DateForm::iso8601), kStoredFile);
    const SignedJobReceipt decoded = SignedJobReceipt::fromJson(parseJson(text), DateForm::iso8601);
    EXPECT_TRUE(decoded.isValid());
    // The sample's 0.75 second is gone after reading, yet the signature above still holds because
    // the canonical bytes never contained it.
    EXPECT_EQ(decoded.receipt().finishedAt(), at("2026-03-01T09:30:00Z"));
    EXPECT_EQ(decoded.signerPublicKey(), original.signerPublicKey());
    EXPECT_EQ(decoded.signature(), original.signature());
    // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes need 11 groups, so 44
    // characters, and 64 bytes need 22 groups, so 88.
    EXPECT_EQ(original.toJson(DateForm::iso8601)["signerPublicKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(original.toJson(DateForm::iso8601)["signature"].get<std::string>().size(), 88u);
}

TEST(SignedJobReceipt, DecodingFailsOnBrokenFields) {
    const Json good = SignedJobReceipt(sampleReceipt(), signerFrom(7)).toJson(DateForm::iso8601);
    // Takes a fresh copy for each change, so every case has exactly one defect and the good
    // document stays intact.
    auto broken = [&](auto change) {
        Json json = good;
        change(json);
        return json;
    };
    // Covers a missing key, bad base64, wrong types and malformed ids. An optional field that is
    // present but malformed fails too; it is not read as absent. The number for finishedAt fails
    // because the ISO form was asked for.
    const std::vector<Json> cases{
        broken([](Json& j) { j.erase("signature"); }),
        broken([](Json& j) { j["signerPublicKey"] = "not base64!"; }),
        broken([](Json& j) { j["receipt"].erase("title"); }),
        broken([](Json& j) { j["receipt"]["succeeded"] = "yes"; }),
        broken([](Json& j) { j["receipt"]["id"] = "not-a-uuid"; }),
        broken([](Json& j) { j["receipt"]["agentRequestID"] = "nope"; }),
        broken([](Json& j) { j["receipt"]["detail"] = Json::array({1}); }),
        broken([](Json& j) { j["receipt"]["finishedAt"] = 12.5; }),
    };
    for (const Json& json : cases) EXPECT_THROW(SignedJobReceipt::fromJson(json, DateForm::iso8601), JsonDecodeError);

    // An explicit null in an optional field reads like a missing key.
    Json withNulls = good;
    withNulls["receipt"]["commit"] = nullptr;
    withNulls["receipt"]["agentRequestID"] = nullptr;
    EXPECT_EQ(SignedJobReceipt::fromJson(withNulls, DateForm::iso8601).receipt().commit(), std::nullopt);
}

TEST(CapabilityApprovalVerifierReceipts, AcceptsOnlyThePinnedOwnerKey) {
    const CapabilityApprovalSigner owner = signerFrom(7);
    const CapabilityApprovalSigner other = signerFrom(9);
    // The verifier is given the owner's public key alone, so it can check receipts but not sign
    // them.
    const CapabilityApprovalVerifier verifier(owner.publicKeyRepresentation());

    const SignedJobReceipt byOwner(sampleReceipt(), owner);
    EXPECT_TRUE(verifier.verify(byOwner));

    const SignedJobReceipt byOther(sampleReceipt(), other);
    // Valid under its own key, which shows that the refusal below comes from the pinned key and
    // not from a broken signature.
    EXPECT_TRUE(byOther.isValid());
    EXPECT_FALSE(verifier.verify(byOther));

    // The owner's key carried with another key's signature.
    EXPECT_FALSE(verifier.verify(SignedJobReceipt(sampleReceipt(), owner.publicKeyRepresentation(), byOther.signature())));
    // A changed receipt under the owner's signature.
    EXPECT_FALSE(verifier.verify(
        SignedJobReceipt(sampleReceipt("other"), byOwner.signerPublicKey(), byOwner.signature())));
}

}  // namespace
}  // namespace harbinode
