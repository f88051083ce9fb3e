#pragma once
// How the owner should be alerted about a result (carried by Mac events and tmux acknowledgements).
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

enum class TalkbackSignal { completed, attention, approvalRequired, failed };

// "completed", "attention", "approval-required", "failed".
std::string_view talkbackSignalRawValue(TalkbackSignal signal);
// Exact, case-sensitive match; absent for any other string.
std::optional<TalkbackSignal> talkbackSignalFromRawValue(std::string_view raw);

// JSON form is the raw string; any other value throws JsonDecodeError.
Json talkbackSignalToJson(TalkbackSignal signal);
TalkbackSignal talkbackSignalFromJson(const Json& value);

}  // namespace harbinode
