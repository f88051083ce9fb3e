// harbinode-agent: one request per process, run by the worker's SSH server as the paired key's forced command.
#include "HarbinodePlatform/System/SystemLoad.hpp"
#include "harbinode-agent/WorkerAgent.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

// sshd hands the forced command none of our environment, so a sanitizer build must not turn a leak
// report into a different exit status there.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Child processes (tar) inherit it; an existing value stays.
    setenv("LC_CTYPE", "en_US.UTF-8", 0);

    harbinode::AgentInvocation invocation;
    invocation.arguments.assign(argv, argv + argc);
    invocation.sshOriginalCommand = environmentValue("SSH_ORIGINAL_COMMAND");
    invocation.approvalPublicKey = environmentValue("HBN_APPROVAL_PUBLIC_KEY");
    invocation.workerID = environmentValue("HBN_WORKER_ID");
    // Linked statically, so no name service: sshd hands us HOME.
    invocation.home = harbinode::homeFolderWithoutNameService();
    std::error_code error;
    invocation.currentDirectory = std::filesystem::current_path(error).string();

    // This machine's real services, built after LC_CTYPE is set so tmux and tar children get it.
    harbinode::WorkerAgentServices services = harbinode::systemAgentServices(invocation.home);
    harbinode::WorkerAgent agent(std::move(invocation), std::move(services));
    harbinode::ProcessStreams streams;
    return agent.run(streams);
}
