/*
 * Posts a JSON body and returns the parsed JSON reply, with the transport class adding its own
 * timeout and reply bound to the shared exchange function.
 */
#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"

namespace harbinode {

Json exchangeJSON(HTTPClient& http, const std::string& url, const Json& body, const JSONExchangeOptions& options) {
    HTTPRequest request;
    request.url = url;
    request.body = writeJson(body, kWireDefault);
    request.contentType = "application/json";
    request.timeout = options.timeout;
    request.maximumBodyBytes = options.maximumReplyBytes;

    const HTTPResponse response = http.post(request);
    // An over-long reply is refused even with status 200, so its body never reaches the parser.
    if (response.bodyExceededLimit) throw NodeEventError::invalidResponse();
    if (response.status < 200 || response.status > 299) throw NodeEventError::invalidResponse();
    return parseJson(response.body);
}

Json JSONHTTPTransport::postJSON(const Json& body, const std::string& url) const {
    return exchangeJSON(*http_, url, body, JSONExchangeOptions{timeout_, kMaximumJSONReplyBytes});
}

}  // namespace harbinode
