/*
 * Turns command-line options into one request to a worker's endpoint and prints the answer. Both
 * commands take the same path: read the endpoint, insist on owner approval, build typed values
 * from the options, send, print. Texts from the worker go through visibleControlCharacters, so
 * that control sequences in them show instead of acting on the owner's terminal.
 */
#include "harbinode/CommandLineDesktop.hpp"

#include "HarbinodeCore/Worker/ResourceOpening.hpp"
#include "HarbinodeCore/Worker/TerminalSurfaceTransport.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <utility>

namespace harbinode {

void runTerminalOpen(CommandLine& line) {
    const std::string endpoint = line.endpoint();
    if (!line.has("--approved")) {
        line.refuse("harbinode: owner approval flag is required to open a remote terminal", 2);
    }
    TmuxSessionID session(line.value("--session"));
    TmuxWindowID window(line.value("--window"));
    // Session and window are moved into the pane, so neither variable may be used after this.
    const TerminalSurfaceRequest request{
        TerminalSurface::iTerm2,
        TmuxPane(std::move(session), std::move(window), std::nullopt, std::nullopt),
        true,
        true,
    };
    const TerminalSurfaceAcknowledgement acknowledgement =
        TerminalSurfaceClient(line.http(), line.services().httpTimeout).open(request, endpoint);
    // Blocked and failed are answers too: printed, and the run still succeeds.
    line.out() << rawValue(acknowledgement.state) << ": " << visibleControlCharacters(acknowledgement.message) << '\n';
}

void runResourceOpen(CommandLine& line) {
    const std::string endpoint = line.endpoint();
    if (!line.has("--approved")) {
        line.refuse("harbinode: owner approval flag is required to open a remote resource", 2);
    }
    std::string url = line.value("--url");
    // The parsed parts are thrown away: this only sorts out text that is no URL, and the request
    // gets the string as typed.
    if (!URLParts::parse(url)) line.usage();
    // Credentials, a missing host or another scheme are refused here, before anything is sent.
    const ResourceOpenRequest request(std::move(url), true, {});
    const ResourceOpenReceipt receipt =
        ResourceOpenClient(line.http(), line.services().httpTimeout).open(request, endpoint);
    line.out() << (receipt.opened ? "opened" : "blocked") << ": " << visibleControlCharacters(receipt.message) << " ["
               << visibleControlCharacters(receipt.url) << "]\n";
}

}  // namespace harbinode
