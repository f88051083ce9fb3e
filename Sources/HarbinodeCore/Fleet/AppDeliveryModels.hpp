#pragma once
// Delivering an app build to a node: the request, a message between nodes on a named channel,
// and the receipt that says how far a delivery got. Nothing is validated or defaulted.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// No order and no transitions: whoever writes a receipt sets its state.
enum class AppDeliveryState { proposed, approved, transferred, building, launched, failed };

std::string_view rawValue(AppDeliveryState state);
std::optional<AppDeliveryState> appDeliveryStateFromRaw(std::string_view raw);  // exact, case-sensitive
Json toJson(AppDeliveryState state);
AppDeliveryState appDeliveryStateFromJson(const Json& value);  // JsonDecodeError on any other string

// The JSON forms write UUIDs in upper case and leave absent optionals out; reading takes a
// missing key or null as absent, requires every other key and ignores unknown ones. The date
// form is the carrier's; stored files use ISO-8601.

struct AppDeliveryRequest {
    Uuid id;
    std::string idempotencyKey;
    std::string appName;
    std::string bundleID;
    std::string sourceCheckout;
    std::string sourceCommit;
    std::string targetMacID;
    std::optional<std::string> simulatorUDID;
    bool requiresOwnerApproval = true;
    Timestamp createdAt = 0;

    Json toJson(DateForm dates = DateForm::iso8601) const;
    static AppDeliveryRequest fromJson(const Json& json, DateForm dates = DateForm::iso8601);

    bool operator==(const AppDeliveryRequest& other) const;
};

struct SimulatorMessage {
    Uuid id;
    std::string senderMacID;
    std::string receiverMacID;
    std::string channel;
    std::string body;
    Timestamp createdAt = 0;

    Json toJson(DateForm dates = DateForm::iso8601) const;
    static SimulatorMessage fromJson(const Json& json, DateForm dates = DateForm::iso8601);

    bool operator==(const SimulatorMessage& other) const;
};

struct AppDeliveryReceipt {
    Uuid id;
    Uuid requestID;
    std::string appName;
    std::string bundleID;
    std::string targetMacID;
    std::optional<std::string> simulatorUDID;
    AppDeliveryState state = AppDeliveryState::proposed;
    std::optional<std::string> buildOutputSummary;
    std::optional<SimulatorMessage> simulatorMessage;
    Timestamp createdAt = 0;

    Json toJson(DateForm dates = DateForm::iso8601) const;
    // A nested message that fails to read refuses the receipt with it.
    static AppDeliveryReceipt fromJson(const Json& json, DateForm dates = DateForm::iso8601);

    bool operator==(const AppDeliveryReceipt& other) const;
};

}  // namespace harbinode
