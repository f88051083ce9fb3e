#pragma once
// The two subcommands that ask a worker's development listener to show something on its desktop: a
// terminal attached to a tmux session (terminal-open) and a web address (resource-open).
#include "harbinode/CommandLineTool.hpp"

namespace harbinode {

void runTerminalOpen(CommandLine& line);
void runResourceOpen(CommandLine& line);

}  // namespace harbinode
