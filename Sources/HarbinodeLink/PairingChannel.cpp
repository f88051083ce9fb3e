/*
 * Frames messages on the relay pipe by line feeds: sendLine appends one, and receiveLine collects
 * bytes until it meets one.
 */
#include "HarbinodeLink/PairingChannel.hpp"

#include "HarbinodePlatform/Network/NetworkError.hpp"

namespace harbinode {

void PairingChannel::sendLine(const std::string& json) { RelayPipe::send(bytesOf(json + "\n"), *connection_); }

std::string PairingChannel::receiveLine() {
    std::string buffer;
    for (;;) {
        std::optional<Bytes> read;
        try {
            read = RelayPipe::receive(*connection_, 1);
        } catch (const NetworkError& error) {
            if (isCancellation(error.code())) throw RelayError::closed();
            throw;
        }
        if (!read || read->empty()) throw RelayError::closed();
        if ((*read)[0] == '\n') return buffer;
        buffer.push_back(static_cast<char>((*read)[0]));
        // Tested after the append, so a line of 16383 bytes still passes, while a 16384th byte
        // other than a line feed ends the read.
        if (buffer.size() > kMaximumLineBytes) throw RelayError::closed();
    }
}

void PairingChannel::close() { connection_->cancel(); }

}  // namespace harbinode
