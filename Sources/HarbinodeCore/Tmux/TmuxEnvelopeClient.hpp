#pragma once
// Posts one tmux command envelope to a worker's development listener and reads the acknowledgement.
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodeCore/Tmux/TmuxCommandEnvelope.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace harbinode {

inline constexpr std::size_t kMaximumEnvelopeReplyBytes = 131072;

// Stateless. Dates travel as ISO-8601 in both directions. A refused command is an acknowledgement,
// not an error. Fails with NodeEventError (reply over 131072 bytes, then status outside 2xx),
// HTTPClientError (the exchange) or the reader's errors (JsonDecodeError, RemotePaneError).
class TmuxEnvelopeClient {
public:
    explicit TmuxEnvelopeClient(HTTPClient& http, std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), timeout_(timeout) {}

    TmuxCommandAcknowledgement send(const TmuxCommandEnvelope& envelope, const std::string& url) const;

private:
    HTTPClient* http_;
    std::chrono::milliseconds timeout_;
};

}  // namespace harbinode
