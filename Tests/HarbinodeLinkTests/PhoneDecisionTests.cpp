// The phone's signed decision: the exact text that is signed, rounding on the phone's side, the wire form, and
// the coordinator's check with its inclusive window and every field bound by the signature.
#include "HarbinodeLink/PhoneDecision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

// The same fixed key for all tests here; Ed25519 signing is deterministic, so signing the same
// decision twice gives the same signature.
const Ed25519PrivateKey& phoneKey() {
    static const Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(Bytes(32, 0x5a));
    return key;
}

// 2026-05-09 06:13:20 UTC, a whole second since 1970.
constexpr double kWholeUnix = 1778307200;
// Equal to 800000000 seconds since 2001, the form used on the wire: 1778307200 - 978307200.
const Timestamp kDecidedAt = timestampFromUnix(kWholeUnix);

// Passes a time 0.9 seconds past the whole second, so the constructor has to drop the fraction
// before it signs.
PhoneDecision signedDecision(bool approve = true) {
    return PhoneDecision("approval-7", approve, kDecidedAt + 0.9, phoneKey());
}

// The decision as a line would carry it, with one field changed by whoever sent the line.
PhoneDecision edited(const char* key, const Json& value) {
    // The signature stays the one made for the original fields unless it is itself the edited key.
    // The value must still be readable, since fromJson throws otherwise.
    Json json = signedDecision().toJson();
    json[key] = value;
    return PhoneDecision::fromJson(json);
}

TEST(PhoneDecision, SigningRoundsDownAndSignsThePinnedText) {
    const PhoneDecision decision = signedDecision();
    EXPECT_EQ(decision.decidedAt(), kDecidedAt);
    EXPECT_EQ(decision.approvalID(), "approval-7");
    EXPECT_TRUE(decision.approve());
    EXPECT_EQ(decision.signature().size(), 64u);
    const Bytes text = PhoneDecision::message("approval-7", true, kDecidedAt);
    EXPECT_EQ(stringOf(text), "HARBINODE-PHONE-DECISION-v1:approval-7|true|1778307200");
    EXPECT_TRUE(ed25519Verify(phoneKey().publicKey(), text, decision.signature()));
    // The prefix up to and including the colon is 28 characters long, so the rest starts at index
    // 28.
    EXPECT_EQ(stringOf(PhoneDecision::message("approval-7", false, kDecidedAt)).substr(28),
              "approval-7|false|1778307200");
}

TEST(PhoneDecision, TextCountsWholeSecondsSince1970TowardZero) {
    struct Case {
        double unix;
        const char* count;
    };
    // The negative cases tell truncation from flooring: -1.5 gives -1, not -2, and -0.5 gives 0
    // without a minus sign. 1e20 exceeds a 64-bit integer, so the count cannot pass through one.
    // The id "a|b" shows that the separator is not escaped inside an id.
    const std::vector<Case> cases = {
        {kWholeUnix, "1778307200"},   {kWholeUnix + 0.999, "1778307200"},
        {0.0, "0"},                   {-0.5, "0"},
        {-1.5, "-1"},                 {1e20, "100000000000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stringOf(PhoneDecision::message("a|b", true, timestampFromUnix(c.unix))),
                  std::string(PhoneDecision::kPrefix) + "a|b|true|" + c.count)
            << c.unix;
    }
}

TEST(PhoneDecision, LineReadsBackAndVerifiesAcrossTheWholeWindow) {
    const PhoneDecision decision = signedDecision();
    const std::string line = writeJson(decision.toJson(), kWireDefault);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const Json json = parseJson(line);
    EXPECT_EQ(json.at("decidedAt"), 800000000);  // seconds since 2001
    EXPECT_EQ(json.at("signature"), base64Encode(decision.signature()));
    const PhoneDecision read = PhoneDecision::fromJson(json);
    EXPECT_EQ(read, decision);
    // With a window of 120 seconds both ends count as inside, on either side of the decision, so a
    // coordinator clock that runs behind the phone's is tolerated too.
    for (double offset : {-120.0, -119.5, -1.0, 0.0, 0.9, 60.0, 120.0})
        EXPECT_TRUE(read.isValid("approval-7", phoneKey().publicKey(), kDecidedAt + offset, 120)) << offset;
}

TEST(PhoneDecision, CheckRefusesEveryShortcoming) {
    const Bytes key = phoneKey().publicKey();
    const Bytes otherKey = Ed25519PrivateKey::fromRaw(Bytes(32, 0x11)).publicKey();
    // One byte short or long. The long key begins with the right 32 bytes, so a check that looked
    // at those alone would accept it.
    Bytes shortKey = key;
    shortKey.pop_back();
    Bytes longKey = key;
    longKey.push_back(0);
    Bytes shortSignature = signedDecision().signature();
    shortSignature.pop_back();

    struct Case {
        const char* name;
        PhoneDecision decision;
        std::string expectedID;
        Bytes key;
        double nowOffset;
        bool valid;
    };
    // Each refused case keeps the other conditions satisfied, so one check has to catch it. In "id
    // changed on the line" the expected id matches the edited one, which leaves the signature to
    // refuse it. The time 800000000.7 still passes because the signed text counts whole seconds
    // and stays 1778307200, while 800000001 gives 1778307201 and fails.
    const std::vector<Case> cases = {
        {"as signed", signedDecision(), "approval-7", key, 0, true},
        {"a fraction the phone did not drop", edited("decidedAt", 800000000.7), "approval-7", key, 0, true},
        {"declined as signed", signedDecision(false), "approval-7", key, 0, true},
        {"another approval waits", signedDecision(), "approval-8", key, 0, false},
        {"id with a prefix of the expected", signedDecision(), "approval-70", key, 0, false},
        {"flipped approve", edited("approve", false), "approval-7", key, 0, false},
        {"second moved forward", edited("decidedAt", 800000001), "approval-7", key, 0, false},
        {"second moved back", edited("decidedAt", 799999999), "approval-7", key, 0, false},
        {"id changed on the line", edited("approvalID", "approval-8"), "approval-8", key, 0, false},
        {"just past the window", signedDecision(), "approval-7", key, 120.001, false},
        {"just before the window", signedDecision(), "approval-7", key, -120.001, false},
        {"31-byte key", signedDecision(), "approval-7", shortKey, 0, false},
        {"33-byte key", signedDecision(), "approval-7", longKey, 0, false},
        {"another phone's key", signedDecision(), "approval-7", otherKey, 0, false},
        {"63-byte signature", edited("signature", base64Encode(shortSignature)), "approval-7", key, 0, false},
        {"empty signature", edited("signature", ""), "approval-7", key, 0, false},
    };
    // Wrong key or signature lengths must come back as false; an exception would fail the test.
    for (const Case& c : cases)
        EXPECT_EQ(c.decision.isValid(c.expectedID, c.key, kDecidedAt + c.nowOffset, 120), c.valid) << c.name;
}

TEST(PhoneDecision, LinesThatDoNotRead) {
    const Json good = signedDecision().toJson();
    // Both helpers copy the good line first, so a case differs from it in one key and no change
    // carries over to the next.
    auto without = [&](const char* key) {
        Json json = good;
        json.erase(key);
        return json;
    };
    auto with = [&](const char* key, const Json& value) {
        Json json = good;
        json[key] = value;
        return json;
    };
    // No field is optional, so a null signature fails like a missing one. "AAAAAAA" has seven
    // characters where padded base64 needs a multiple of four. The number 1 does not pass for
    // true, and a good object wrapped in an array is still refused.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"no signature", without("signature")},
        {"no approvalID", without("approvalID")},
        {"no approve", without("approve")},
        {"no decidedAt", without("decidedAt")},
        {"decidedAt as text", with("decidedAt", "800000000")},
        {"decidedAt as ISO text", with("decidedAt", "2026-05-09T06:13:20Z")},
        {"approve as a number", with("approve", 1)},
        {"signature not base64", with("signature", "not base64!")},
        {"signature without padding", with("signature", "AAAA" "AAA")},
        {"null signature", with("signature", nullptr)},
        {"an array", Json::array({good})},
    };
    for (const auto& [name, json] : cases) EXPECT_THROW(PhoneDecision::fromJson(json), JsonDecodeError) << name;
    // Keys it does not know are ignored.
    EXPECT_EQ(PhoneDecision::fromJson(with("phone", "extra")), signedDecision());
}

}  // namespace
}  // namespace harbinode
