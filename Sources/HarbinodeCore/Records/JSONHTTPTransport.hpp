#pragma once
// POST one JSON document and read one JSON document back; the clients' shared road.
#include "HarbinodeCore/Records/NodeEvent.hpp"
#include "HarbinodePlatform/Network/HTTPClient.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <string>

namespace harbinode {

struct JSONExchangeOptions {
    std::chrono::milliseconds timeout = kDefaultHTTPTimeout;
    std::size_t maximumReplyBytes = kMaximumJSONReplyBytes;
};

// Writes the body compact with "\/" escaped, posts it as "application/json" to the URL unchanged and
// returns the parsed reply. A reply over the size limit, then a status outside 200...299, fail with
// NodeEventError; the exchange fails with HTTPClientError; a body that is not JSON with JsonDecodeError.
Json exchangeJSON(HTTPClient& http, const std::string& url, const Json& body, const JSONExchangeOptions& options);

// Posts any value with a JSON form and reads any value with one, with the coders' default
// forms: timestamps as numbers of seconds since 2001.
class JSONHTTPTransport {
public:
    explicit JSONHTTPTransport(HTTPClient& http, std::chrono::milliseconds timeout = kDefaultHTTPTimeout)
        : http_(&http), timeout_(timeout) {}

    Json postJSON(const Json& body, const std::string& url) const;

    template <class Response, class Request>
    Response post(const Request& request, const std::string& url) const {
        return decode<Response>(postJSON(encode(request), url));
    }

private:
    template <class Request>
    static Json encode(const Request& request) {
        if constexpr (requires { { request.toJson(DateForm::number) } -> std::convertible_to<Json>; }) {
            return request.toJson(DateForm::number);
        } else if constexpr (requires { { request.toJson() } -> std::convertible_to<Json>; }) {
            return request.toJson();
        } else {
            return Json(request);
        }
    }

    template <class Response>
    static Response decode(const Json& reply) {
        if constexpr (requires { { Response::fromJson(reply, DateForm::number) } -> std::convertible_to<Response>; }) {
            return Response::fromJson(reply, DateForm::number);
        } else if constexpr (requires { { Response::fromJson(reply) } -> std::convertible_to<Response>; }) {
            return Response::fromJson(reply);
        } else {
            return reply.template get<Response>();
        }
    }

    HTTPClient* http_;
    std::chrono::milliseconds timeout_;
};

}  // namespace harbinode
