/*
 * Turns the command text of an SSH exec into one of three worker commands, or into nothing. The
 * text is split into pieces, the first is checked against the agent's path and dropped, and the
 * rest goes to the overload that takes arguments. There the number of arguments is settled first,
 * then the option, then the folder.
 */
#include "HarbinodeCore/Worker/WorkerCommand.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

// Home folders live under /home on this platform; root's home is deliberately outside it.
constexpr std::string_view kSnapshotPattern =
    "^/home/[A-Za-z0-9._-]{1,64}/\\.harbinode/snapshots/[A-Za-z0-9_.-]{1,80}-[0-9a-f]{40}$";
constexpr std::string_view kSnapshotsSuffix = "/.harbinode/snapshots/";

// Yields at least one piece, even for empty text, which is why the caller may use front()
// unchecked. Two blanks in a row yield an empty piece between them.
std::vector<std::string> splitAtBlanks(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = text.find(' ', start);
        if (blank == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, blank - start));
        start = blank + 1;
    }
}

}  // namespace

bool WorkerCommand::isSnapshotDirectory(std::string_view directory) {
    return matchesWholePattern(directory, kSnapshotPattern);
}

std::optional<WorkerCommand> WorkerCommand::parse(const std::vector<std::string>& arguments, std::string_view home) {
    if (arguments.size() == 1) {
        if (arguments[0] == "--stdio-tmux") return stdioTmux();
        if (arguments[0] == "--load-report") return loadReport();
        return std::nullopt;
    }
    if (arguments.size() == 2) {
        if (arguments[0] != "--receive-snapshot") return std::nullopt;
        const std::string& directory = arguments[1];
        if (!isSnapshotDirectory(directory)) return std::nullopt;
        // The pattern accepts any account's folder, so this prefix ties it to the given home: with
        // "/home/worker", a folder under "/home/other" is refused.
        const std::string prefix = std::string(home) + std::string(kSnapshotsSuffix);
        if (!directory.starts_with(prefix)) return std::nullopt;
        return receiveSnapshot(directory);
    }
    return std::nullopt;
}

std::optional<WorkerCommand> WorkerCommand::parse(std::string_view sshOriginalCommand, std::string_view agentPath,
                                                  std::string_view home) {
    std::vector<std::string> pieces = splitAtBlanks(sshOriginalCommand);
    if (pieces.front() != agentPath) return std::nullopt;
    // The path alone leaves no arguments and is refused; a trailing blank after "--load-report"
    // leaves two and is refused too.
    pieces.erase(pieces.begin());
    return parse(pieces, home);
}

}  // namespace harbinode
