/*
 * Wraps an already written message body in a 4-byte length header and takes it out again, holding
 * both directions to the same payload cap. Encoding checks the size before it builds anything, and
 * decoding checks the header before it copies the body. Neither direction looks inside the body.
 */
#include "HarbinodeCore/Transport/SSHCapabilityFrame.hpp"

#include <cstdint>

namespace harbinode {

namespace {

using Kind = SSHCapabilityTransportError::Kind;

}  // namespace

Bytes SSHCapabilityFrame::encodeBody(std::string_view body) const {
    if (body.size() > maximumPayloadBytes_ || body.size() > 0xFFFFFFFFull) {
        fail(Kind::payloadTooLarge, "The message is " + std::to_string(body.size()) + " bytes, more than the " +
                                        std::to_string(maximumPayloadBytes_) + " a frame may carry.");
    }
    // The cast loses nothing because larger sizes were rejected above. A 258-byte body gets the
    // header bytes 0, 0, 1, 2.
    auto length = static_cast<std::uint32_t>(body.size());
    Bytes frame;
    frame.reserve(body.size() + 4);
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::string SSHCapabilityFrame::decodeBody(const Bytes& frame) const {
    if (frame.size() < 4) {
        fail(Kind::malformedFrame, "A frame begins with a 4-byte length, but only " + std::to_string(frame.size()) +
                                       " bytes came.");
    }
    // Each byte is widened before its shift, as a byte promoted to int could overflow at 24 bits.
    std::uint64_t length = (std::uint64_t(frame[0]) << 24) | (std::uint64_t(frame[1]) << 16) |
                           (std::uint64_t(frame[2]) << 8) | std::uint64_t(frame[3]);
    if (length > maximumPayloadBytes_) {
        fail(Kind::payloadTooLarge, "The frame declares " + std::to_string(length) + " bytes, more than the " +
                                        std::to_string(maximumPayloadBytes_) + " a frame may carry.");
    }
    // The subtraction cannot wrap, since at least 4 bytes are there. Trailing bytes fail like
    // missing ones, while a bare header of zero gives an empty body.
    if (frame.size() - 4 != length) {
        fail(Kind::malformedFrame, "The frame declares " + std::to_string(length) + " bytes but holds " +
                                       std::to_string(frame.size() - 4) + ".");
    }
    return std::string(frame.begin() + 4, frame.end());
}

}  // namespace harbinode
