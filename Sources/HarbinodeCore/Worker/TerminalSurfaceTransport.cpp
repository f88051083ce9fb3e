/*
 * Converts the terminal request and its acknowledgement to and from JSON, and performs the
 * exchange between them. The client encodes the request, posts it, and decodes the reply into an
 * acknowledgement. Errors from any of these steps pass straight to the caller, and nothing is
 * retried here.
 */
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"

#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"

namespace harbinode {

Json TerminalSurfaceRequest::toJson() const {
    Json json = Json::object();
    json["surface"] = harbinode::toJson(surface);
    json["pane"] = pane.toJson();
    // Both approval flags travel as they stand; no rule ties one to the other here.
    json["requiresOwnerApproval"] = requiresOwnerApproval;
    json["approved"] = approved;
    return json;
}

TerminalSurfaceRequest TerminalSurfaceRequest::fromJson(const Json& value) {
    requireObject(value, "TerminalSurfaceRequest");
    return {terminalSurfaceFromJson(requireKey(value, "surface")), TmuxPane::fromJson(requireKey(value, "pane")),
            requireBool(value, "requiresOwnerApproval"), requireBool(value, "approved")};
}

Json TerminalSurfaceAcknowledgement::toJson(DateForm dates) const {
    Json json = Json::object();
    json["surface"] = harbinode::toJson(surface);
    json["state"] = harbinode::toJson(state);
    json["message"] = message;
    // The date form is not recorded in the object, so the reader must be given the same form as
    // the writer.
    json["createdAt"] = encodeDate(createdAt, dates);
    return json;
}

TerminalSurfaceAcknowledgement TerminalSurfaceAcknowledgement::fromJson(const Json& value, DateForm dates) {
    requireObject(value, "TerminalSurfaceAcknowledgement");
    return {terminalSurfaceFromJson(requireKey(value, "surface")), tmuxCommandStateFromJson(requireKey(value, "state")),
            requireString(value, "message"), requireDate(value, "createdAt", dates)};
}

// The client holds only a pointer to the HTTP client, which must therefore outlive it.
TerminalSurfaceAcknowledgement TerminalSurfaceClient::open(const TerminalSurfaceRequest& request,
                                                           const std::string& url) const {
    // The options bound both the time and the size of the reply.
    Json reply = exchangeJSON(*http_, url, request.toJson(), JSONExchangeOptions{timeout_, kMaximumJSONReplyBytes});
    return TerminalSurfaceAcknowledgement::fromJson(reply, DateForm::iso8601);
}

}  // namespace harbinode
