#include "HarbinodePlatform/System/URLOpener.hpp"

#include "HarbinodePlatform/System/DetachedProcess.hpp"

namespace harbinode {

SystemURLOpener::SystemURLOpener(ProcessRunner& runner, std::map<std::string, std::string> environment,
                                 std::chrono::milliseconds timeout)
    : runner_(runner), environment_(std::move(environment)), timeout_(timeout) {}

bool SystemURLOpener::open(const std::string& url) {
    auto path = environment_.find("PATH");
    auto program = findProgramOnPath("xdg-open", path == environment_.end() ? std::string_view{} : path->second);
    if (!program) return false;
    ProcessRequest request;
    request.executable = *program;
    // "--" is not understood by xdg-open; the URL is one argument and the request rules keep it from
    // starting with "-" (it always begins with a scheme).
    request.arguments = {url};
    request.environment = environment_;
    request.stdoutMode = StdoutMode::null;
    request.stderrMode = StderrMode::null;
    request.timeout = timeout_;
    return runner_.run(request).succeeded();
}

}  // namespace harbinode
