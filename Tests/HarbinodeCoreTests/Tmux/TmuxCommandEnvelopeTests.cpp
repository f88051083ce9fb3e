/*
 * Checks the JSON form of tmux command envelopes, their acknowledgements and the signal an
 * acknowledgement may carry, and then the issuing of an approved envelope. The helpers build one
 * fixed command, an approval bound to it by digest, and an envelope with or without approvals,
 * which the tests write, alter and read back. The date form is chosen by the caller and must be
 * the same for writing and reading. Failures come in two kinds: JSON that cannot be decoded, and
 * JSON that decodes to a command that is refused.
 */
#include "HarbinodeCore/Records/TalkbackSignal.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace harbinode {
namespace {

TmuxCommand sendCommand() {
    return TmuxCommand(TmuxPane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(0), TmuxPaneID(7)),
                       TmuxOperation::send("make test"));
}

// The digest is computed from the command's capability request, which ties the approval to this
// command. Times are seconds from 2001-01-01 UTC, so the approval runs from 00:01:00 to 00:06:00,
// 300 seconds.
CapabilityApproval approvalFor(const TmuxCommand& command) {
    CapabilityApproval approval;
    approval.id = *Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    approval.requestDigest = CapabilityApproval::digest(tmuxCapabilityRequest(command, true));
    approval.sourceMacID = "mac-a";
    approval.targetMacID = "mac-b";
    approval.issuedAt = 60;
    approval.expiresAt = 360;
    return approval;
}

// The values are given by position and must follow the order of the struct's fields. The creation
// time 0.25 has an exact binary form, so a round trip can be compared with plain equality.
TmuxCommandEnvelope envelope(bool withApprovals) {
    const TmuxCommand command = sendCommand();
    std::optional<CapabilityApproval> approval;
    std::optional<SignedCapabilityApproval> signedApproval;
    if (withApprovals) {
        approval = approvalFor(command);
        signedApproval = SignedCapabilityApproval{*approval, Bytes(32, 1), Bytes(64, 2)};
    }
    return TmuxCommandEnvelope{*Uuid::parse("A1B2C3D4-E5F6-4789-8ABC-DEF012345678"),
                               "key-1",
                               "mac-a",
                               "mac-b",
                               command,
                               TmuxCommandState::approved,
                               true,
                               approval,
                               signedApproval,
                               0.25};
}

// Sorting lets the tests compare the set of keys without depending on the order in which the
// object holds them.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(TalkbackSignal, RawValuesAndJson) {
    const std::vector<std::pair<TalkbackSignal, std::string>> cases = {
        {TalkbackSignal::completed, "completed"},
        {TalkbackSignal::attention, "attention"},
        {TalkbackSignal::approvalRequired, "approval-required"},
        {TalkbackSignal::failed, "failed"},
    };
    for (const auto& [signal, raw] : cases) {
        EXPECT_EQ(talkbackSignalRawValue(signal), raw);
        EXPECT_EQ(talkbackSignalFromRawValue(raw), signal);
        EXPECT_EQ(talkbackSignalToJson(signal), Json(raw));
        EXPECT_EQ(talkbackSignalFromJson(Json(raw)), signal);
    }
    // The enumerator spelling, other letter cases and the empty string are all refused. The raw
    // lookup reports this with an empty optional, the JSON reader by throwing.
    for (const std::string other : {"approvalRequired", "Approval-Required", "FAILED", ""}) {
        EXPECT_FALSE(talkbackSignalFromRawValue(other)) << other;
        EXPECT_THROW(talkbackSignalFromJson(Json(other)), JsonDecodeError) << other;
    }
    EXPECT_THROW(talkbackSignalFromJson(Json(1)), JsonDecodeError);
}

TEST(TmuxCommandEnvelope, DateFormsFollowTheChannel) {
    const TmuxCommandEnvelope sent = envelope(true);
    const Json frame = sent.toJson(DateForm::number);
    EXPECT_EQ(frame["createdAt"], Json(0.25));
    // The date form reaches the nested approval as well, not just the envelope's own field.
    EXPECT_EQ(frame["approval"]["issuedAt"], Json(60));
    EXPECT_EQ(frame["id"], Json("A1B2C3D4-E5F6-4789-8ABC-DEF012345678"));
    // This id was parsed from lower-case text, yet it is written in upper case.
    EXPECT_EQ(frame["approval"]["id"], Json("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"));
    EXPECT_EQ(frame["state"], Json("approved"));
    EXPECT_EQ(TmuxCommandEnvelope::fromJson(parseJson(writeJson(frame)), DateForm::number), sent);

    TmuxCommandEnvelope whole = sent;
    // A whole number of seconds replaces 0.25, so the text needs no fraction: 60 is one minute
    // past midnight and the expiry 360 is six.
    whole.createdAt = 60;
    const Json http = whole.toJson(DateForm::iso8601);
    EXPECT_EQ(http["createdAt"], Json("2001-01-01T00:01:00Z"));
    EXPECT_EQ(http["approval"]["expiresAt"], Json("2001-01-01T00:06:00Z"));
    EXPECT_EQ(TmuxCommandEnvelope::fromJson(http, DateForm::iso8601), whole);

    // The reader does not detect the form by itself: a number fails where text is expected, and
    // text fails where a number is expected.
    EXPECT_THROW(TmuxCommandEnvelope::fromJson(frame, DateForm::iso8601), JsonDecodeError);
    EXPECT_THROW(TmuxCommandEnvelope::fromJson(http, DateForm::number), JsonDecodeError);
}

TEST(TmuxCommandEnvelope, OptionalKeysAndReading) {
    const TmuxCommandEnvelope bare = envelope(false);
    Json json = bare.toJson(DateForm::number);
    // Exactly eight keys are written. The two approvals are left out when absent, rather than
    // written as null.
    EXPECT_EQ(keys(json), (std::vector<std::string>{"command", "createdAt", "id", "idempotencyKey", "requiresOwnerApproval",
                                                    "sourceMacID", "state", "targetMacID"}));
    const auto read = TmuxCommandEnvelope::fromJson(json, DateForm::number);
    EXPECT_FALSE(read.approval);
    EXPECT_FALSE(read.signedApproval);
    json["approval"] = nullptr;
    json["signedApproval"] = nullptr;
    json["unknown"] = "ignored";
    EXPECT_EQ(TmuxCommandEnvelope::fromJson(json, DateForm::number), bare);

    // Lower-case ids read too.
    Json lower = bare.toJson(DateForm::number);
    std::string id = lower["id"].get<std::string>();
    // The unsigned char parameter matters because tolower is undefined for negative char values
    // other than EOF.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    lower["id"] = id;
    EXPECT_EQ(TmuxCommandEnvelope::fromJson(lower, DateForm::number).id, bare.id);

    // Each call starts from a fresh valid envelope, so only the one change can cause the outcome.
    // The returned word tells which kind of error was thrown, or "read" when there was none.
    const auto fails = [&](const std::function<void(Json&)>& change) -> std::string {
        Json broken = bare.toJson(DateForm::number);
        change(broken);
        try {
            TmuxCommandEnvelope::fromJson(broken, DateForm::number);
        } catch (const RemotePaneError&) {
            return "invalidRequest";
        } catch (const JsonDecodeError&) {
            return "decode";
        }
        return "read";
    };
    // These changes break the JSON itself: an unknown state, a missing key, a wrong type or a
    // malformed id.
    EXPECT_EQ(fails([](Json& j) { j["state"] = "Approved"; }), "decode");
    EXPECT_EQ(fails([](Json& j) { j["state"] = "done"; }), "decode");
    EXPECT_EQ(fails([](Json& j) { j.erase("idempotencyKey"); }), "decode");
    EXPECT_EQ(fails([](Json& j) { j["requiresOwnerApproval"] = "yes"; }), "decode");
    EXPECT_EQ(fails([](Json& j) { j["id"] = "not-a-uuid"; }), "decode");
    // From here on the JSON is well formed, but the command's own rules refuse the value: a
    // semicolon in a path, a tab in the text, a path that starts with a hyphen, and a negative
    // pane index.
    EXPECT_EQ(fails([](Json& j) { j["command"]["operation"] = parseJson(R"({"changeDirectory":{"path":"/a;b"}})"); }),
              "invalidRequest");
    EXPECT_EQ(fails([](Json& j) { j["command"]["operation"] = parseJson(R"({"send":{"text":"ls\tx"}})"); }),
              "invalidRequest");
    EXPECT_EQ(fails([](Json& j) { j["command"]["operation"] = parseJson(R"({"listDirectory":{"path":"-la"}})"); }),
              "invalidRequest");
    EXPECT_EQ(fails([](Json& j) { j["command"]["pane"]["index"] = -1; }), "invalidRequest");
}

TEST(TmuxCommandAcknowledgement, KeysDatesAndEquality) {
    const TmuxCommandAcknowledgement plain{*Uuid::parse("a1b2c3d4-e5f6-4789-8abc-def012345678"),
                                           TmuxCommandState::accepted,
                                           std::nullopt,
                                           "tmux accepted the command; process completion is not yet observed.",
                                           std::nullopt,
                                           60};
    const Json json = plain.toJson(DateForm::number);
    // The signal and the observation are absent here, so only four keys remain.
    EXPECT_EQ(keys(json), (std::vector<std::string>{"createdAt", "envelopeID", "message", "state"}));
    EXPECT_EQ(json["envelopeID"], Json("A1B2C3D4-E5F6-4789-8ABC-DEF012345678"));
    EXPECT_EQ(writeJson(plain.toJson(DateForm::iso8601)["createdAt"]), "\"2001-01-01T00:01:00Z\"");
    EXPECT_EQ(TmuxCommandAcknowledgement::fromJson(json, DateForm::number), plain);
    EXPECT_THROW(TmuxCommandAcknowledgement::fromJson(json, DateForm::iso8601), JsonDecodeError);

    const TmuxPane pane(TmuxSessionID("build"), TmuxWindowID("main"), TmuxPaneIndex(0), TmuxPaneID(7));
    TmuxCommandAcknowledgement full = plain;
    full.state = TmuxCommandState::completed;
    full.signal = TalkbackSignal::completed;
    full.observation = TmuxObservation::paneOutput(TmuxPaneOutput{pane, {"a/b"}, false});
    const std::string written = writeJson(full.toJson(DateForm::iso8601));
    EXPECT_NE(written.find(R"("signal":"completed")"), std::string::npos);
    // The writer escapes the slash, so "a/b" appears as a\/b in the text and must still read back
    // equal.
    EXPECT_NE(written.find(R"("a\/b")"), std::string::npos);
    EXPECT_EQ(TmuxCommandAcknowledgement::fromJson(parseJson(written), DateForm::iso8601), full);

    Json badSignal = full.toJson(DateForm::number);
    // One unreadable signal fails the whole acknowledgement; it is not dropped and taken as
    // absent.
    badSignal["signal"] = "Completed";
    EXPECT_THROW(TmuxCommandAcknowledgement::fromJson(badSignal, DateForm::number), JsonDecodeError);
    Json nullSignal = full.toJson(DateForm::number);
    nullSignal["signal"] = nullptr;
    EXPECT_FALSE(TmuxCommandAcknowledgement::fromJson(nullSignal, DateForm::number).signal);

    TmuxCommandAcknowledgement otherMessage = plain;
    otherMessage.message = "other";
    EXPECT_FALSE(otherMessage == plain);
    // Equality covers the message and the time too, so a difference of one second is enough.
    TmuxCommandAcknowledgement later = plain;
    later.createdAt += 1;
    EXPECT_FALSE(later == plain);
}

TEST(TmuxCommandEnvelope, IssuedApprovedForOneRequestAndSignedByTheOwner) {
    const TmuxCommand command = sendCommand();
    // The key pair is new on each run, so the test can check the signature only through the public
    // key, never against fixed bytes.
    const CapabilityApprovalSigner owner(Ed25519PrivateKey::generate());
    const CapabilityRequest request = tmuxCapabilityRequest(command, false);
    const TmuxCommandEnvelope sent = issueApprovedEnvelope(command, request, "mac-a", "mac-b", owner, "tmux-", 1000.5);

    EXPECT_EQ(sent.state, TmuxCommandState::approved);
    EXPECT_TRUE(sent.requiresOwnerApproval);
    EXPECT_EQ(sent.command, command);
    EXPECT_EQ(sent.createdAt, 1000.5);
    EXPECT_EQ(sent.idempotencyKey.rfind("tmux-", 0), 0u);
    // The prefix "tmux-" has 5 characters, and the 36 after it are the length of a UUID in text
    // form.
    EXPECT_EQ(sent.idempotencyKey.size(), 5u + 36u);
    // The approval travels only inside the signed one; the plain field stays empty.
    EXPECT_FALSE(sent.approval.has_value());
    ASSERT_TRUE(sent.signedApproval.has_value());
    // The reference points into sent, and is taken only after the assertion above has shown that
    // the signed approval exists.
    const CapabilityApproval& approval = sent.signedApproval->approval;
    // The digest is that of the request passed in, so the approval cannot be matched with a
    // different request.
    EXPECT_EQ(approval.requestDigest, CapabilityApproval::digest(request));
    EXPECT_EQ(approval.sourceMacID, "mac-a");
    EXPECT_EQ(approval.targetMacID, "mac-b");
    EXPECT_EQ(approval.issuedAt, 1000.5);
    EXPECT_EQ(approval.expiresAt, 1000.5 + kEnvelopeApprovalLifetime);
    EXPECT_TRUE(CapabilityApprovalVerifier(owner.publicKeyRepresentation()).verify(*sent.signedApproval));

    // Each envelope is new: its own id, key and approval.
    const TmuxCommandEnvelope again = issueApprovedEnvelope(command, request, "mac-a", "mac-b", owner, "tmux-", 1000.5);
    // Both calls get the same arguments, including the time, so the difference must come from
    // values made anew in each call.
    EXPECT_NE(again.id, sent.id);
    EXPECT_NE(again.idempotencyKey, sent.idempotencyKey);
    EXPECT_NE(again.signedApproval->approval.id, approval.id);
}

}  // namespace
}  // namespace harbinode
