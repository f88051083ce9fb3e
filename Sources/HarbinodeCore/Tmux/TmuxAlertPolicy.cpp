/*
 * Maps a talkback signal to an alert level: failed gives failure, attention and approvalRequired
 * both give attention, and a completed command, no signal or an unlisted value stays silent.
 */
#include "HarbinodeCore/Tmux/TmuxAlertPolicy.hpp"

namespace harbinode {

TmuxAlertDisposition TmuxAlertPolicy::disposition(std::optional<TalkbackSignal> signal) {
    if (!signal) return TmuxAlertDisposition::silent;
    switch (*signal) {
        case TalkbackSignal::completed: return TmuxAlertDisposition::silent;
        case TalkbackSignal::attention: return TmuxAlertDisposition::attention;
        case TalkbackSignal::approvalRequired: return TmuxAlertDisposition::attention;
        case TalkbackSignal::failed: return TmuxAlertDisposition::failure;
    }
    return TmuxAlertDisposition::silent;
}

}  // namespace harbinode
