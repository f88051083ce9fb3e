#pragma once
// Whether a pane may take a typed command line: only while a ready shell runs in it.
#include "HarbinodeCore/Tmux/TmuxCommand.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class TmuxPaneReadiness {
public:
    enum class Kind { ready, busy };
    static TmuxPaneReadiness ready() { return TmuxPaneReadiness(Kind::ready, {}); }
    static TmuxPaneReadiness busy(std::string command) { return TmuxPaneReadiness(Kind::busy, std::move(command)); }

    Kind kind() const { return kind_; }
    const std::string& command() const { return command_; }  // empty when ready
    bool operator==(const TmuxPaneReadiness& other) const = default;

private:
    TmuxPaneReadiness(Kind kind, std::string command) : kind_(kind), command_(std::move(command)) {}
    Kind kind_;
    std::string command_;
};

class TmuxPaneLeasePolicy {
public:
    static std::vector<std::string> defaultReadyShellCommands() { return {"sh", "bash", "zsh", "fish"}; }

    explicit TmuxPaneLeasePolicy(std::vector<std::string> readyShellCommands = defaultReadyShellCommands())
        : readyShellCommands_(std::move(readyShellCommands)) {}

    const std::vector<std::string>& readyShellCommands() const { return readyShellCommands_; }
    // Exact, case-sensitive membership; no trimming.
    bool isReadyShell(std::string_view command) const;
    TmuxPaneReadiness readiness(std::string_view currentCommand, const TmuxOperation& operation) const;
    // The same decision with the default ready shells.
    static TmuxPaneReadiness defaultReadiness(std::string_view currentCommand, const TmuxOperation& operation);

private:
    std::vector<std::string> readyShellCommands_;
};

}  // namespace harbinode
