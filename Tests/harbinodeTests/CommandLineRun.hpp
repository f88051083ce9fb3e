#pragma once
// Runs the harbinode command line in-process with captured streams and a given home folder.
#include "harbinode/CommandLineTool.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace harbinode::testing {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolRun runTool(std::vector<std::string> args, CommandLineServices services, const std::string& input = "") {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in(input);
    ToolRun run;
    run.status = runCommandLine(std::move(args), out, err, in, std::move(services));
    run.out = out.str();
    run.err = err.str();
    return run;
}

inline ToolRun runTool(std::vector<std::string> args, const std::string& home, const std::string& input = "") {
    return runTool(std::move(args), systemCommandLineServices(home), input);
}

// What the command line prints for a refused pane address or text, and for an event receiver's bad answer.
inline const std::string kPaneError =
    "harbinode: Pane text must be one visible line (1\u2013400 characters) and the host/session/window must be safe "
    "identifiers.\n";
inline const std::string kInvalidResponse = "harbinode: Mac event receiver returned an invalid response.\n";

// The first line of the usage text.
inline const std::string kUsageStart = "harbinode export --output PATH\n";

}  // namespace harbinode::testing
