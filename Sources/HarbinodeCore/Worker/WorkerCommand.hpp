#pragma once
// The closed grammar of what one SSH exec may ask of the worker agent. Anything else is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

class WorkerCommand {
public:
    enum class Kind { receiveSnapshot, stdioTmux, loadReport };

    static WorkerCommand receiveSnapshot(std::string directory) { return WorkerCommand(Kind::receiveSnapshot, std::move(directory)); }
    static WorkerCommand stdioTmux() { return WorkerCommand(Kind::stdioTmux, {}); }
    static WorkerCommand loadReport() { return WorkerCommand(Kind::loadReport, {}); }

    Kind kind() const { return kind_; }
    // The snapshot folder; empty for the other cases.
    const std::string& directory() const { return directory_; }

    // The arguments after the program name. Absent for anything outside the grammar.
    static std::optional<WorkerCommand> parse(const std::vector<std::string>& arguments, std::string_view home);
    // SSH_ORIGINAL_COMMAND split at every single blank (empty pieces kept, no quoting); the first piece must
    // be the agent's own path exactly.
    static std::optional<WorkerCommand> parse(std::string_view sshOriginalCommand, std::string_view agentPath,
                                              std::string_view home);
    // The snapshot folder pattern only, for any account.
    static bool isSnapshotDirectory(std::string_view directory);

    bool operator==(const WorkerCommand&) const = default;

private:
    WorkerCommand(Kind kind, std::string directory) : kind_(kind), directory_(std::move(directory)) {}

    Kind kind_;
    std::string directory_;
};

}  // namespace harbinode
