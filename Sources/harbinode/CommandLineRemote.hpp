#pragma once
// The two subcommands that reach another machine through the system SSH client with the owner's own
// login: typing one line into a tmux pane (send) and running a canned remote action (action).
#include "harbinode/CommandLineTool.hpp"

#include <string>
#include <string_view>

namespace harbinode {

void runSend(CommandLine& line);
void runAction(CommandLine& line);

// The remote output for a terminal: line breaks and tabs stay, every other control character is shown.
std::string visibleRemoteOutput(std::string_view output);

}  // namespace harbinode
