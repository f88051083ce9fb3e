#pragma once
// Small JSON messages one Mac posts to another over HTTP, and the client that sends them.
#include "HarbinodeCore/Records/TalkbackSignal.hpp"
#include "HarbinodeCore/Records/TransferLedger.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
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
class NodeEventError : public std::exception {
public:
    enum class Kind { invalidResponse };

    explicit NodeEventError(Kind kind = Kind::invalidResponse) noexcept : kind_(kind) {}
    static NodeEventError invalidResponse() noexcept { return NodeEventError(Kind::invalidResponse); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override { return "Mac event receiver returned an invalid response."; }

    bool operator==(const NodeEventError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

enum class NodeRole { coordinator, worker };

std::string_view rawValue(NodeRole role);
std::optional<NodeRole> nodeRoleFromRaw(std::string_view raw);
Json toJson(NodeRole role);
NodeRole nodeRoleFromJson(const Json& value);  // JsonDecodeError on an unknown string

enum class NodeEventKind { ping, helloFromMacA, workCompleted, beepRequested, acknowledgement };

std::string_view rawValue(NodeEventKind kind);
std::optional<NodeEventKind> nodeEventKindFromRaw(std::string_view raw);
Json toJson(NodeEventKind kind);
NodeEventKind nodeEventKindFromJson(const Json& value);  // JsonDecodeError on an unknown string

// No field is validated.
struct NodeEvent {
    Uuid id;
    NodeRole sender = NodeRole::coordinator;
    NodeRole receiver = NodeRole::worker;
    NodeEventKind kind = NodeEventKind::ping;
    std::string payload;  // JSON text for "ping" and "work-completed"
    std::optional<Uuid> transferID;
    std::optional<WorkRole> role;
    std::optional<TalkbackSignal> talkback;
    Timestamp createdAt = 0;

    // Absent optionals are left out. The event fixes no date form; its carriers use ISO-8601.
    Json toJson(DateForm dates) const;
    // Throws JsonDecodeError; missing or null optionals read as absent.
    static NodeEvent fromJson(const Json& value, DateForm dates);

    bool operator==(const NodeEvent&) const = default;
};

inline constexpr const char* kDefaultPingReason = "Connectivity check";
inline constexpr std::size_t kMaximumPingReasonCharacters = 160;

// The payload of a "ping" event.
class NodePing {
public:
    // A reason that is blank after trimming becomes "Connectivity check"; otherwise its first
    // 160 characters are kept, untrimmed.
    NodePing(Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string_view reason);

    const Uuid& nonce() const { return nonce_; }
    const std::string& sourceMacID() const { return sourceMacID_; }
    const std::string& targetMacID() const { return targetMacID_; }
    const std::string& reason() const { return reason_; }

    Json toJson() const;
    // A missing or null "reason" reads as "Connectivity check"; a present one is kept exactly.
    static NodePing fromJson(const Json& value);

    bool operator==(const NodePing&) const = default;

private:
    struct Exact {};
    NodePing(Exact, Uuid nonce, std::string sourceMacID, std::string targetMacID, std::string reason)
        : nonce_(nonce), sourceMacID_(std::move(sourceMacID)), targetMacID_(std::move(targetMacID)),
          reason_(std::move(reason)) {}

    Uuid nonce_;
    std::string sourceMacID_;
    std::string targetMacID_;
    std::string reason_;
};

// Posts events with ISO-8601 dates and reads the receiver's event back.
// Fails with HTTPClientError (exchange), NodeEventError (status outside 2xx) or JsonDecodeError (reply).
class NodeEventClient {
public:
    // Both are borrowed and must outlive the client.
    NodeEventClient(HTTPClient& http, const Clock& clock, std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), clock_(&clock), timeout_(timeout) {}

    NodeEvent send(const NodeEvent& event, const std::string& url) const;
    // Sends a "ping" event from coordinator to worker whose payload is the ping's JSON text, made at the
    // clock's time.
    NodeEvent ping(const NodePing& ping, const std::string& url) const;

private:
    HTTPClient* http_;
    const Clock* clock_;
    std::chrono::milliseconds timeout_;
};

// Reply bodies of the event and JSON clients are read up to this size; a longer one is refused.
inline constexpr std::size_t kMaximumJSONReplyBytes = 4 * 1024 * 1024;

}  // namespace harbinode
