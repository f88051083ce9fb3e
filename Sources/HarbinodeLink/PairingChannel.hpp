#pragma once
// One JSON message per line over a joined relay pipe: the pairing handshake, and the phone link's messages.
#include "HarbinodeLink/RelayPipe.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <string>

namespace harbinode {

class PairingChannel {
public:
    // A message line holds at most this many bytes before its line feed.
    static constexpr std::size_t kMaximumLineBytes = 16383;

    explicit PairingChannel(RelayPipe::Connection connection) : connection_(std::move(connection)) {}

    const RelayPipe::Connection& connection() const { return connection_; }

    // The message as compact JSON and one line feed. Throws NetworkError.
    template <class Message>
    void send(const Message& message) {
        sendLine(writeJson(message.toJson(), kWireDefault));
    }
    // The next line decoded as the message. Decoding errors (JsonDecodeError) pass through as they come.
    template <class Message>
    Message receive() {
        return Message::fromJson(parseJson(receiveLine()));
    }

    void sendLine(const std::string& json);
    // The next line without its line feed, read one byte at a time so nothing past the line feed is taken.
    // Throws RelayError::closed at the end of the stream, for a read that brought nothing, for a connection
    // cancelled under it (close() from another thread) and for more than kMaximumLineBytes without a line
    // feed; NetworkError for any other read error.
    std::string receiveLine();

    // Cancels the connection; a receive waiting on it ends. Any thread, more than once.
    void close();

private:
    RelayPipe::Connection connection_;
};

}  // namespace harbinode
