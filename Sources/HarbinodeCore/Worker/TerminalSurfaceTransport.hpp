#pragma once
// The "/terminal" request a coordinator sends to a worker agent, the answer, and the client.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"
#include "HarbinodeCore/Worker/TerminalSurface.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <chrono>
#include <string>

namespace harbinode {

// Built field by field without checks; reading re-checks nothing beyond the JSON types.
struct TerminalSurfaceRequest {
    TerminalSurface surface;
    TmuxPane pane;
    bool requiresOwnerApproval = true;
    bool approved = false;

    Json toJson() const;
    static TerminalSurfaceRequest fromJson(const Json& value);  // JsonDecodeError; RemotePaneError for a bad index

    bool operator==(const TerminalSurfaceRequest&) const = default;
};

struct TerminalSurfaceAcknowledgement {
    TerminalSurface surface = TerminalSurface::iTerm2;
    TmuxCommandState state = TmuxCommandState::failed;
    std::string message;
    Timestamp createdAt = 0;

    // The "/terminal" route carries ISO-8601 dates at both ends.
    Json toJson(DateForm dates) const;
    static TerminalSurfaceAcknowledgement fromJson(const Json& value, DateForm dates);  // JsonDecodeError

    bool operator==(const TerminalSurfaceAcknowledgement&) const = default;
};

// Posts a request with ISO-8601 dates to the endpoint URL unchanged and reads the acknowledgement.
// Fails with HTTPClientError (exchange), NodeEventError (status outside 2xx) or JsonDecodeError (reply).
class TerminalSurfaceClient {
public:
    explicit TerminalSurfaceClient(HTTPClient& http, std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), timeout_(timeout) {}

    TerminalSurfaceAcknowledgement open(const TerminalSurfaceRequest& request, const std::string& url) const;

private:
    HTTPClient* http_;
    std::chrono::milliseconds timeout_;
};

}  // namespace harbinode
