#pragma once
// The one validated description of a program started in a worker's tmux pane.
// Every field that reaches the typed command line stays literal inside single quotes.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

class ToolLaunchPlan {
public:
    static constexpr std::size_t kMaximumArguments = 24;
    static constexpr std::size_t kMaximumArgumentLength = 200;
    static constexpr std::size_t kMaximumPathLength = 400;
    // An exit-status token is 16 to 64 lower-case hex digits.
    static constexpr std::size_t kShortestExitStatusToken = 16;
    static constexpr std::size_t kLongestExitStatusToken = 64;

    // Throws RemotePaneError(invalidRequest) when a rule is broken.
    ToolLaunchPlan(std::string toolID, std::string executable, std::vector<std::string> searchPaths,
                   std::vector<std::string> arguments, AccessLevel requestedAccess = AccessLevel::execute,
                   std::optional<std::string> exitStatusToken = std::nullopt);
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
    // Made for one launch by whoever asks for it, so that nothing the program prints can pass for its report.
    const std::optional<std::string>& exitStatusToken() const { return exitStatusToken_; }

    // env 'PATH=/usr/bin:/bin' '/usr/bin/swift' 'test' ...
    // With an exit-status token the program runs under bash, which once it ends prints, on a line of its own,
    //     swift exited with status 1 (<token>, 80 columns)
    // (the program's file name, its exit status, the token, the pane's width then). bash runs under the program's
    // file name, so tmux shows the program in front until that line is out and the shell is back, whatever the
    // login shell; the line is made by printf from pieces, so the typed command never holds it.
    std::string renderedCommand() const;

    struct ReportedExitStatus {
        int status = 0;
        std::optional<std::size_t> columns;  // absent when bash did not know the pane's width
        std::size_t row = 0;                 // the report's first row: the program's output is above it
    };
    // The report of a line rendered with this plan's token, read from the rows of a captured pane however they
    // wrapped it (the last report, where several are). Absent without a token or a whole report.
    std::optional<ReportedExitStatus> reportedExitStatus(const std::vector<std::string>& rows) const;

    Json toJson() const;
    // Reader errors pass through (JsonDecodeError); broken rules throw RemotePaneError.
    // A missing or null "requestedAccess" reads as execute; "exitStatusToken" is left out when absent.
    static ToolLaunchPlan fromJson(const Json& json);

    bool operator==(const ToolLaunchPlan& other) const;

private:
    std::string toolID_;
    std::string executable_;
    std::vector<std::string> searchPaths_;
    std::vector<std::string> arguments_;
    AccessLevel requestedAccess_;
    std::optional<std::string> exitStatusToken_;
};

}  // namespace harbinode
