#pragma once
// The terminals a tmux session can be shown in, and the exact command line that attaches one.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class TerminalSurface { systemTerminal, iTerm2, ghostty, embedded };

// system-terminal, iterm2, ghostty, embedded, in that order.
const std::vector<TerminalSurface>& allTerminalSurfaces();
std::string_view rawValue(TerminalSurface surface);
// Exact, case-sensitive match; absent for any other text.
std::optional<TerminalSurface> terminalSurfaceFromRaw(std::string_view raw);
Json toJson(TerminalSurface surface);
TerminalSurface terminalSurfaceFromJson(const Json& value);  // JsonDecodeError for any other value

struct TerminalSurfacePreference {
    TerminalSurface surface = TerminalSurface::iTerm2;
    std::string source;  // a free-form label

    Json toJson() const;
    static TerminalSurfacePreference fromJson(const Json& value);  // JsonDecodeError

    bool operator==(const TerminalSurfacePreference&) const = default;
};

// "exec env 'PATH=<tmux folder>:/usr/bin:/bin' '<tmux>' 'attach-session' '-t' '<session>'".
// Only the pane's session is attached; its window and pane do not enter the line.
class TerminalAttachmentCommand {
public:
    // The launch plan's rules apply: a relative or unsafe tmux path, or a session name the plan
    // refuses as an argument, throws RemotePaneError(invalidRequest).
    TerminalAttachmentCommand(const std::string& tmuxExecutable, const TmuxPane& pane);
    static TerminalAttachmentCommand make(const std::string& tmuxExecutable, const TmuxPane& pane) {
        return TerminalAttachmentCommand(tmuxExecutable, pane);
    }

    const std::string& shellCommand() const { return shellCommand_; }

    bool operator==(const TerminalAttachmentCommand&) const = default;

private:
    std::string shellCommand_;
};

}  // namespace harbinode
