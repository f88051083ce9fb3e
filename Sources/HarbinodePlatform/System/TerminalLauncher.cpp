/*
 * Finds the system's terminal emulator on PATH and starts it detached with a shell running the
 * given command line.
 */
#include "HarbinodePlatform/System/TerminalLauncher.hpp"

#include "HarbinodePlatform/System/DetachedProcess.hpp"

namespace harbinode {

SystemTerminalLauncher::SystemTerminalLauncher(std::map<std::string, std::string> environment,
                                               std::chrono::milliseconds settle)
    : environment_(std::move(environment)), settle_(settle) {}

TerminalLaunchResult SystemTerminalLauncher::launch(const std::string& shellCommand) {
    auto path = environment_.find("PATH");
    auto program =
        findProgramOnPath("x-terminal-emulator", path == environment_.end() ? std::string_view{} : path->second);
    if (!program) return TerminalLaunchResult::notFound;
    // The command stays a single argument, so only the inner /bin/sh interprets its quoting.
    auto outcome = launchDetached(*program, {"-e", "/bin/sh", "-c", shellCommand}, environment_, settle_);
    // Any outcome other than started counts as failed, since a missing program has already
    // returned above.
    return outcome == DetachedLaunchOutcome::started ? TerminalLaunchResult::started : TerminalLaunchResult::failed;
}

}  // namespace harbinode
