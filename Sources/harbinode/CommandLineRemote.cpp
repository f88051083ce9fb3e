/*
 * Carries out two subcommands on another machine over SSH: one request to a tmux pane, and one
 * named action whose output is printed. Both read their options first, so a missing one ends in
 * the usage before anything is sent.
 */
#include "harbinode/CommandLineRemote.hpp"

#include "HarbinodeCore/Transport/RemoteActionExecutor.hpp"
#include "HarbinodeCore/Transport/RemotePaneClient.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

// Splits at line breaks and tabs, which are copied as they are; only the pieces between them go
// through visibleControlCharacters. For "a\tb\n" the pieces are "a", "b" and a last empty one,
// which ends the loop.
std::string visibleRemoteOutput(std::string_view output) {
    std::string shown;
    shown.reserve(output.size());
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find_first_of("\n\t", start);
        if (end == std::string_view::npos) end = output.size();
        shown += visibleControlCharacters(output.substr(start, end - start));
        if (end == output.size()) break;
        shown += output[end];
        start = end + 1;
    }
    return shown;
}

void runSend(CommandLine& line) {
    std::string host = line.value("--host");
    std::string session = line.value("--session");
    std::string window = line.value("--window");
    std::string text = line.value("--text");
    const RemotePaneRequest request(std::move(host), std::move(session), std::move(window), std::move(text));
    RemotePaneClient(line.processes(), line.services().ssh).send(request);
    line.out() << "sent to " << request.host() << ':' << request.session() << ':' << request.window() << '\n';
}

void runAction(CommandLine& line) {
    const std::string name = line.value("--name");
    const auto action = remoteActionFromRaw(name);
    if (!action) line.usage();
    // Checked before the host is read, so an action lacking its approval ends with status 2 and
    // nothing is run.
    if (requiresOwnerApproval(*action) && !line.has("--approved")) {
        line.refuse("harbinode: owner approval flag is required for action " + name, 2);
    }
    const std::string host = line.value("--host");
    const RemoteActionExecutor executor(line.processes(), line.services().ssh,
                                        [&clock = line.clock()] { return clock.now(); });
    const RemoteActionResult result = executor.run(*action, host);
    line.out() << visibleRemoteOutput(result.output) << '\n';
    // Thrown after the print, so a failed action still shows its output before the run ends with
    // status 1.
    if (!result.succeeded) throw CommandLineExit{1};
}

}  // namespace harbinode
