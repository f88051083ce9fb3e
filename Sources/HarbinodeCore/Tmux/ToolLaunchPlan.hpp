#pragma once
// The one validated description of a program started in a worker's tmux pane.
// Every field that reaches the typed command line stays literal inside single quotes.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <string>
#include <vector>

namespace harbinode {

class ToolLaunchPlan {
public:
    static constexpr std::size_t kMaximumArguments = 24;
    static constexpr std::size_t kMaximumArgumentLength = 200;
    static constexpr std::size_t kMaximumPathLength = 400;

    // Throws RemotePaneError(invalidRequest) when a rule is broken.
    ToolLaunchPlan(std::string toolID, std::string executable, std::vector<std::string> searchPaths,
                   std::vector<std::string> arguments, AccessLevel requestedAccess = AccessLevel::execute);
    static ToolLaunchPlan make(std::string toolID, std::string executable, std::vector<std::string> searchPaths,
                               std::vector<std::string> arguments,
                               AccessLevel requestedAccess = AccessLevel::execute) {
        return ToolLaunchPlan(std::move(toolID), std::move(executable), std::move(searchPaths),
                              std::move(arguments), requestedAccess);
    }

    const std::string& toolID() const { return toolID_; }
    const std::string& executable() const { return executable_; }
    const std::vector<std::string>& searchPaths() const { return searchPaths_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    AccessLevel requestedAccess() const { return requestedAccess_; }

    // env 'PATH=/usr/bin:/bin' '/usr/bin/swift' 'test' ...
    std::string renderedCommand() const;

    Json toJson() const;
    // Reader errors pass through (JsonDecodeError); broken rules throw RemotePaneError.
    // A missing or null "requestedAccess" reads as execute.
    static ToolLaunchPlan fromJson(const Json& json);

    bool operator==(const ToolLaunchPlan& other) const;

private:
    std::string toolID_;
    std::string executable_;
    std::vector<std::string> searchPaths_;
    std::vector<std::string> arguments_;
    AccessLevel requestedAccess_;
};

}  // namespace harbinode
