#pragma once
// Small JSON messages one Mac posts to another over HTTP, and the client that sends them.
#include "HarbinodeCore/Records/TalkbackSignal.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// The one error of the small JSON-over-HTTP clients: a reply that is not 2xx (or too long).
class MacEventError : public std::exception {
public:
    enum class Kind { invalidResponse };

    explicit MacEventError(Kind kind = Kind::invalidResponse) noexcept : kind_(kind) {}
    static MacEventError invalidResponse() noexcept { return MacEventError(Kind::invalidResponse); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "Mac event receiver returned an invalid response."; }

    bool operator==(const MacEventError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

enum class MacRole { coordinator, worker };

std::string_view rawValue(MacRole role);
std::optional<MacRole> macRoleFromRaw(std::string_view raw);
Json toJson(MacRole role);
MacRole macRoleFromJson(const Json& value);  // JsonDecodeError on an unknown string

enum class MacEventKind { ping, helloFromMacA, workCompleted, beepRequested, acknowledgement };

std::string_view rawValue(MacEventKind kind);
std::optional<MacEventKind> macEventKindFromRaw(std::string_view raw);
Json toJson(MacEventKind kind);
MacEventKind macEventKindFromJson(const Json& value);  // JsonDecodeError on an unknown string

// No field is validated.
struct MacEvent {
    Uuid id;
    MacRole sender = MacRole::coordinator;
    MacRole receiver = MacRole::worker;
    MacEventKind kind = MacEventKind::ping;
    std::string payload;  // JSON text for "ping" and "work-completed"
    std::optional<Uuid> transferID;
    std::optional<MacWorkRole> role;
    std::optional<TalkbackSignal> talkback;
    Timestamp createdAt = 0;

    // Absent optionals are left out. The event fixes no date form; its carriers use ISO-8601.
    Json toJson(DateForm dates) const;
    // Throws JsonDecodeError; missing or null optionals read as absent.
    static MacEvent fromJson(const Json& value, DateForm dates);

    bool operator==(const MacEvent&) const = default;
};

inline constexpr const char* kDefaultPingReason = "Connectivity check";
inline constexpr std::size_t kMaximumPingReasonCharacters = 160;

// The payload of a "ping" event.
class MacPing {
public:
    // A reason that is blank after trimming becomes "Connectivity check"; otherwise its first
    // 160 characters are kept, untrimmed.
    MacPing(Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string_view reason);

    const Uuid& nonce() const { return nonce_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    const std::string& targetMacID() const { return targetMacID_; }
    const std::string& reason() const { return reason_; }

    Json toJson() const;
    // A missing or null "reason" reads as "Connectivity check"; a present one is kept exactly.
    static MacPing fromJson(const Json& value);

    bool operator==(const MacPing&) const = default;

private:
    struct Exact {};
    MacPing(Exact, Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string reason)
        : nonce_(nonce), sourceMacID_(std::move(sourceMacID)), targetMacID_(std::move(targetMacID)),
          reason_(std::move(reason)) {}

    Uuid nonce_;
    std::string sourceMacID_;
    std::string targetMacID_;
    std::string reason_;
};

// Posts events with ISO-8601 dates and reads the receiver's event back.
// Fails with HTTPClientError (exchange), MacEventError (status outside 2xx) or JsonDecodeError (reply).
class MacEventClient {
public:
    explicit MacEventClient(HTTPClient& http = sharedHTTPClient(),
                            std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), timeout_(timeout) {}

    MacEvent send(const MacEvent& event, const std::string& url) const;
    // Sends a "ping" event from coordinator to worker whose payload is the ping's JSON text.
    MacEvent ping(const MacPing& ping, const std::string& url) const;

private:
    HTTPClient* http_;
    std::chrono::milliseconds timeout_;
};

// Reply bodies of the event and JSON clients are read up to this size; a longer one is refused.
inline constexpr std::size_t kMaximumJSONReplyBytes = 4 * 1024 * 1024;

}  // namespace harbinode
