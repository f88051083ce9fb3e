/*
 * Sends one envelope as JSON and decodes the answer, with the reply size and waiting time bounded;
 * transport and decoding failures leave as exceptions, so a returned acknowledgement was fully
 * read.
 */
#include "HarbinodeCore/Tmux/TmuxEnvelopeClient.hpp"

#include "HarbinodeCore/Records/JSONHTTPTransport.hpp"

namespace harbinode {

TmuxCommandAcknowledgement TmuxEnvelopeClient::send(const TmuxCommandEnvelope& envelope,
                                                    const std::string& url) const {
    const Json reply = exchangeJSON(*http_, url, envelope.toJson(DateForm::iso8601),
                                    JSONExchangeOptions{timeout_, kMaximumEnvelopeReplyBytes});
    return TmuxCommandAcknowledgement::fromJson(reply, DateForm::iso8601);
}

}  // namespace harbinode
