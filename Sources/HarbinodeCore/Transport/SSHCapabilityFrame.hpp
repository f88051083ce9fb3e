#pragma once
// What crosses the SSH exec channel between coordinator and worker agent: one length-prefixed JSON frame.
#include "HarbinodeCore/Capabilities/SSHTargets.hpp"
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace harbinode {

inline constexpr std::size_t kSSHFrameMaximumPayloadBytes = 131072;

// A 4-byte big-endian body length, then one JSON body. Records travel with numeric dates
// (seconds since 2001) and base64 byte strings.
class SSHCapabilityFrame {
public:
    explicit SSHCapabilityFrame(std::size_t maximumPayloadBytes = kSSHFrameMaximumPayloadBytes)
        : maximumPayloadBytes_(maximumPayloadBytes) {}
    std::size_t maximumPayloadBytes() const { return maximumPayloadBytes_; }

    // The frame around an already written body. Throws payloadTooLarge above the cap.
    Bytes encodeBody(std::string_view body) const;
    // The body of exactly one frame; checks in order: under 4 bytes malformedFrame, declared length over
    // the cap payloadTooLarge, total length other than N + 4 malformedFrame.
    std::string decodeBody(const Bytes& frame) const;

    template <class Record>
    Bytes encode(const Record& record) const {
        return encodeBody(writeJson(record.toJson(DateForm::number), kWireDefault));
    }
    // JSON failures pass through unchanged (JsonDecodeError or the record's own validation error).
    template <class Record>
    Record decode(const Bytes& frame) const {
        return Record::fromJson(parseJson(decodeBody(frame)), DateForm::number);
    }

private:
    std::size_t maximumPayloadBytes_;
};

}  // namespace harbinode
