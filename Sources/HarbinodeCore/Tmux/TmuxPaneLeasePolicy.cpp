/*
 * Answers whether a pane may take an operation now: one that needs no ready shell passes at once,
 * otherwise the pane's current command must be among the configured shell names.
 */
#include "HarbinodeCore/Tmux/TmuxPaneLeasePolicy.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

bool TmuxPaneLeasePolicy::isReadyShell(std::string_view command) const {
    return std::any_of(readyShellCommands_.begin(), readyShellCommands_.end(),
                       [&](const std::string& shell) { return sameText(shell, command); });
}

TmuxPaneReadiness TmuxPaneLeasePolicy::readiness(std::string_view currentCommand,
                                                 const TmuxOperation& operation) const {
    // Asked first, so such an operation is ready even while an editor runs in front.
    if (!operation.requiresReadyShell()) return TmuxPaneReadiness::ready();
    if (isReadyShell(currentCommand)) return TmuxPaneReadiness::ready();
    // The blocking command goes into the answer, so a caller can name it.
    return TmuxPaneReadiness::busy(std::string(currentCommand));
}

TmuxPaneReadiness TmuxPaneLeasePolicy::defaultReadiness(std::string_view currentCommand,
                                                        const TmuxOperation& operation) {
    return TmuxPaneLeasePolicy().readiness(currentCommand, operation);
}

}  // namespace harbinode
