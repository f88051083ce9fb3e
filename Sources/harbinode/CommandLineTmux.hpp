#pragma once
// The three subcommands that send owner-approved tmux envelopes to a worker: over HTTP
// (tmux-envelope), over SSH (tmux-ssh-envelope), and the four-step shell canary over HTTP.
#include "harbinode/CommandLineTool.hpp"

#include <string>

namespace harbinode {

void runTmuxEnvelope(CommandLine& line);
void runTmuxSSHEnvelope(CommandLine& line);
void runTmuxCanary(CommandLine& line);

}  // namespace harbinode
