/*
 * Turns alert signals into their JSON text and back. Both directions go through the one switch, so
 * a text cannot be written one way and read another.
 */
#include "HarbinodeCore/Records/TalkbackSignal.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"

namespace harbinode {

std::string_view talkbackSignalRawValue(TalkbackSignal signal) {
    switch (signal) {
    case TalkbackSignal::completed: return "completed";
    case TalkbackSignal::attention: return "attention";
    case TalkbackSignal::approvalRequired: return "approval-required";
    case TalkbackSignal::failed: return "failed";
    }
    // Reached only with a value outside the enum, such as a cast integer.
    return "failed";
}

std::optional<TalkbackSignal> talkbackSignalFromRawValue(std::string_view raw) {
    // A signal missing from this list would still be written, but its text would not be read back.
    for (auto signal : {TalkbackSignal::completed, TalkbackSignal::attention,
                        TalkbackSignal::approvalRequired, TalkbackSignal::failed}) {
        if (talkbackSignalRawValue(signal) == raw) return signal;
    }
    return std::nullopt;
}

Json talkbackSignalToJson(TalkbackSignal signal) { return std::string(talkbackSignalRawValue(signal)); }

TalkbackSignal talkbackSignalFromJson(const Json& value) {
    return decodeRawValue(value, "talkback signal", "TalkbackSignal", talkbackSignalFromRawValue);
}

}  // namespace harbinode
