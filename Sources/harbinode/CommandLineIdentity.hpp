#pragma once
// The two subcommands that print this machine's public keys for pinning on a worker: the SSH client key
// (ssh-identity) and the owner's approval key (identity). Either may create its key on first use.
#include "harbinode/CommandLineTool.hpp"

namespace harbinode {

void runSSHIdentity(CommandLine& line);
void runIdentity(CommandLine& line);

}  // namespace harbinode
