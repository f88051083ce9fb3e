/*
 * Checks how delivery requests, receipts and the simulator message nested in a receipt turn into
 * JSON and back, and how delivery states map to their text. Small builder functions return a
 * fresh, valid record on each call, and a test changes a field or two before writing, reading or
 * comparing it. Identifiers and times come from shared constants that are also spelled out in the
 * expected JSON, so the two must change together. No state is carried from one test to the next.
 */
#include "HarbinodeCore/Fleet/AppDeliveryModels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harbinode {
namespace {

// Parse results are dereferenced without a check, so these literals must stay well formed. The mix
// of lower and upper case is useful: the JSON expected below is in upper case whichever way the
// text was typed here.
const Uuid kRequestID = *Uuid::parse("6f1c2e3a-9b4d-4c5e-8f70-112233445566");
const Uuid kReceiptID = *Uuid::parse("0A0B0C0D-1111-4222-8333-444455556666");
const Uuid kMessageID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
// Keep this free of a fraction: dates written as text are expected without one, and a fractional
// second is refused on reading. Adding 60 gives the receipt time, 06:14:20Z.
constexpr Timestamp kCreated = 800000000;  // 2026-05-09T06:13:20Z, whole seconds

AppDeliveryRequest request() {
    return AppDeliveryRequest{kRequestID, "delivery-1", "Harbor", "com.example.harbor", "/src/harbor", "abc123",
                              "studio",   std::nullopt, true,     kCreated};
}

SimulatorMessage message(std::string body = "launched") {
    return SimulatorMessage{kMessageID, "studio", "laptop", "sim-log", std::move(body), kCreated + 5};
}

// Both optional texts and the message start absent, which makes this the smallest receipt that can
// be written. Tests that need them fill them in on a copy.
AppDeliveryReceipt receipt() {
    return AppDeliveryReceipt{kReceiptID, kRequestID,   "Harbor",     "com.example.harbor", "studio",
                              std::nullopt, AppDeliveryState::failed, std::nullopt, std::nullopt, kCreated + 60};
}

TEST(AppDeliveryState, RawValuesAreExact) {
    const std::pair<AppDeliveryState, const char*> table[] = {
        {AppDeliveryState::proposed, "proposed"},   {AppDeliveryState::approved, "approved"},
        {AppDeliveryState::transferred, "transferred"}, {AppDeliveryState::building, "building"},
        {AppDeliveryState::launched, "launched"},   {AppDeliveryState::failed, "failed"},
    };
    for (const auto& [state, raw] : table) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(appDeliveryStateFromRaw(raw), state);
        EXPECT_EQ(appDeliveryStateFromJson(Json(raw)), state);
    }
    // Matching is exact, with no case folding and no fallback state. The raw lookup reports a miss
    // as an empty result, while the JSON reader throws for the same text.
    for (const char* other : {"Failed", "FAILED", "done", ""}) {
        EXPECT_FALSE(appDeliveryStateFromRaw(other)) << other;
        EXPECT_THROW(appDeliveryStateFromJson(Json(other)), JsonDecodeError) << other;
    }
}

TEST(AppDeliveryRecords, JsonLeavesOutAbsentOptionalsAndReadsBackEqual) {
    const AppDeliveryReceipt bare = receipt();
    const std::string text = writeJson(bare.toJson(), {false, false, false});
    // Comparing the whole text pins the key order as well as the values, and shows that absent
    // optionals produce no key at all rather than a null.
    EXPECT_EQ(text, R"({"id":"0A0B0C0D-1111-4222-8333-444455556666","requestID":"6F1C2E3A-9B4D-4C5E-8F70-112233445566",)"
                    R"("appName":"Harbor","bundleID":"com.example.harbor","targetMacID":"studio","state":"failed",)"
                    R"("createdAt":"2026-05-09T06:14:20Z"})");
    EXPECT_EQ(AppDeliveryReceipt::fromJson(parseJson(text)), bare);

    AppDeliveryReceipt full = bare;
    full.simulatorUDID = "SIM-1";
    full.buildOutputSummary = "Build succeeded";
    full.simulatorMessage = message();
    full.state = AppDeliveryState::launched;
    const Json fullJson = full.toJson();
    // The nested message writes its identifier in the same upper-case form as the receipt does,
    // although the constant was parsed from lower case.
    EXPECT_EQ(fullJson["simulatorMessage"]["id"], "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_EQ(AppDeliveryReceipt::fromJson(parseJson(writeJson(fullJson))), full);
    // Seconds since 2001 when the carrier uses numbers.
    EXPECT_EQ(AppDeliveryReceipt::fromJson(full.toJson(DateForm::number), DateForm::number), full);
    // The number form writes the timestamp itself, here 800000060. Reader and writer must be given
    // the same form, because the default reader refuses a number.
    EXPECT_EQ(full.toJson(DateForm::number)["createdAt"], kCreated + 60);

    AppDeliveryRequest withSimulator = request();
    withSimulator.simulatorUDID = "SIM-1";
    EXPECT_EQ(AppDeliveryRequest::fromJson(withSimulator.toJson()), withSimulator);
    EXPECT_FALSE(request().toJson().contains("simulatorUDID"));

    // Nothing is validated: empty names stay empty.
    AppDeliveryRequest empty = request();
    empty.appName = "";
    empty.bundleID = "";
    EXPECT_EQ(empty.toJson()["appName"], "");
    EXPECT_EQ(AppDeliveryRequest::fromJson(empty.toJson()), empty);
}

TEST(AppDeliveryRecords, NullMeansAbsentAndUnknownKeysAreIgnored) {
    Json json = request().toJson();
    // The writer leaves such a key out, but a null from elsewhere must read the same way. This
    // leniency is for optional fields; a null appName is refused in the next test.
    json["simulatorUDID"] = nullptr;
    json["note"] = "ignored";
    EXPECT_EQ(AppDeliveryRequest::fromJson(json), request());

    Json receiptJson = receipt().toJson();
    receiptJson["simulatorMessage"] = nullptr;
    receiptJson["buildOutputSummary"] = nullptr;
    receiptJson["extra"] = Json::object();
    EXPECT_EQ(AppDeliveryReceipt::fromJson(receiptJson), receipt());
}

TEST(AppDeliveryRecords, ReadingRefusesBrokenRecords) {
    AppDeliveryReceipt withMessage = receipt();
    withMessage.simulatorMessage = message();
    // The starting document includes a message so that the nested cases have something to break. A
    // receipt with a message is read back successfully in the round-trip test above, so a failure
    // here comes from the edit.
    const Json good = withMessage.toJson();
    struct Case {
        const char* name;
        Json json;
    };
    // Works on a copy, so one case's damage does not leak into the next and each document has a
    // single defect.
    auto edit = [&](auto change) {
        Json copy = good;
        change(copy);
        return copy;
    };
    // The number 800000000 would be a valid date in the number form, but is refused here because
    // the default form is text. The summary case shows that an optional field may be missing or
    // null, yet not of the wrong type. Defects inside the message fail the whole receipt instead
    // of dropping the message.
    const Case cases[] = {
        {"requestID missing", edit([](Json& j) { j.erase("requestID"); })},
        {"appName null", edit([](Json& j) { j["appName"] = nullptr; })},
        {"state capitalised", edit([](Json& j) { j["state"] = "Failed"; })},
        {"malformed UUID", edit([](Json& j) { j["id"] = "0A0B0C0D-1111-4222-8333"; })},
        {"date as a number", edit([](Json& j) { j["createdAt"] = 800000000; })},
        {"date with a fraction", edit([](Json& j) { j["createdAt"] = "2026-05-09T06:14:20.5Z"; })},
        {"summary not text", edit([](Json& j) { j["buildOutputSummary"] = 3; })},
        {"message without body", edit([](Json& j) { j["simulatorMessage"].erase("body"); })},
        {"message with a bad id", edit([](Json& j) { j["simulatorMessage"]["id"] = "x"; })},
        {"message not an object", edit([](Json& j) { j["simulatorMessage"] = "hello"; })},
    };
    for (const auto& c : cases) EXPECT_THROW(AppDeliveryReceipt::fromJson(c.json), JsonDecodeError) << c.name;

    Json requestJson = request().toJson();
    // The approval flag has no default: a request that does not say whether approval is required
    // cannot be read.
    requestJson.erase("requiresOwnerApproval");
    EXPECT_THROW(AppDeliveryRequest::fromJson(requestJson), JsonDecodeError);
}

TEST(AppDeliveryRecords, EqualityCoversEveryField) {
    AppDeliveryReceipt a = receipt(), b = receipt();
    // The two messages differ in their body alone, so receipt equality has to look inside the
    // message and not just at whether one is present.
    a.simulatorMessage = message("one");
    b.simulatorMessage = message("two");
    EXPECT_FALSE(a == b);
    b.simulatorMessage = message("one");
    EXPECT_EQ(a, b);

    AppDeliveryRequest later = request();
    // Timestamps are compared exactly, without rounding to whole seconds, so a quarter of a second
    // is enough to make two requests differ.
    later.createdAt += 0.25;
    EXPECT_FALSE(later == request());
    AppDeliveryRequest withSimulator = request();
    withSimulator.simulatorUDID = "";
    EXPECT_FALSE(withSimulator == request());  // present but empty is not absent
}

}  // namespace
}  // namespace harbinode
