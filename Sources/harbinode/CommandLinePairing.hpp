#pragma once
// Pairing from a shell and the worker's relay loop: pair-host on the worker, pair-join on the coordinator,
// relay-pair to give a registered worker its lasting relay pair id, relay-worker to hand every relay
// connection for that id to the local SSH server.
#include "harbinode/CommandLineTool.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

void runRelayPair(CommandLine& line);
void runRelayWorker(CommandLine& line);
void runPairHost(CommandLine& line);
void runPairJoin(CommandLine& line);

// The first two words of a host key line (key type and key), joined by one space; the comment is dropped.
std::string hostKeyWithoutComment(std::string_view line);
// "a,,b," -> {"a", "b"}
std::vector<std::string> capabilityList(std::string_view text);
// <home>/Harbinode/tools/local/bin/harbinode-agent
std::string defaultAgentPath(const std::string& home);
// The one line pair-host prints when the agent it names in authorized_keys is not an executable file.
std::string agentMissingWarning(const std::string& agentPath);

}  // namespace harbinode
