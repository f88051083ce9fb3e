#pragma once
// Reading tmux's own output: the pane listing, a pane's identity and text, and the session listing.
#include "HarbinodeCore/Tmux/TmuxObservation.hpp"

#include <string_view>

namespace harbinode {

class TmuxObservationParser {
public:
    // The F2 listing; any bad line, or no pane at all, throws RemotePaneError.
    static TmuxPaneTopology parsePanes(std::string_view output);
    // Exactly one non-empty F1 line; throws RemotePaneError.
    static TmuxPane parsePaneIdentity(std::string_view output);
    // Equal panes: same session and window, index and id both absent or both equal.
    static bool matches(const TmuxPane& observed, const TmuxPane& requested);
    // The one rule for what an identity probe answers: a pane requested by id must be exactly that pane
    // (matches); one requested by its window is a pane of that window, at the index when one is named.
    static bool identifies(const TmuxPane& observed, const TmuxPane& requested);
    // One trailing line feed dropped, split at line feeds, the last `limit` lines kept. Never fails.
    static TmuxPaneOutput parsePaneOutput(std::string_view output, const TmuxPane& pane, TmuxCaptureLineLimit limit,
                                          bool wasTruncated);
};

class TmuxTopologyParser {
public:
    // "session=<name> windows=<n> attached=<n>" lines; malformed ones skipped. Never fails.
    static TmuxTopology parseSessions(std::string_view output);
};

}  // namespace harbinode
