#pragma once
// Opens a terminal window that runs one shell command line.
#include <chrono>
#include <map>
#include <string>

namespace harbinode {

enum class TerminalLaunchResult {
    started,   // the window's program is running, or handed the window on and exited 0
    notFound,  // no terminal emulator is installed
    failed,    // it could not be started, or it ended non-zero at once
};

class TerminalLauncher {
public:
    virtual ~TerminalLauncher() = default;
    // Never waits for the window to close. Never throws.
    virtual TerminalLaunchResult launch(const std::string& shellCommand) = 0;
};

// Starts `x-terminal-emulator -e /bin/sh -c <shell command>` from the environment's PATH, detached;
// waits at most `settle` to learn whether it failed at once.
class SystemTerminalLauncher : public TerminalLauncher {
public:
    explicit SystemTerminalLauncher(std::map<std::string, std::string> environment,
                                    std::chrono::milliseconds settle = std::chrono::milliseconds(500));
    TerminalLaunchResult launch(const std::string& shellCommand) override;

private:
    std::map<std::string, std::string> environment_;
    std::chrono::milliseconds settle_;
};

}  // namespace harbinode
