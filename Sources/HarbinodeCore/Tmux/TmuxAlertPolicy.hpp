#pragma once
// How the outcome of a tmux command should reach the owner, from its talkback signal.
#include "HarbinodeCore/Records/TalkbackSignal.hpp"

#include <optional>

namespace harbinode {

enum class TmuxAlertDisposition { silent, attention, failure };

class TmuxAlertPolicy {
public:
    // No signal says nothing, like a completed command. Never fails.
    static TmuxAlertDisposition disposition(std::optional<TalkbackSignal> signal);
};

}  // namespace harbinode
