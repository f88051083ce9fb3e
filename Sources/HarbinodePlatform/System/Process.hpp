#pragma once
// Child processes: explicit argument lists, no shell, bounded output, always reaped.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

enum class StdinMode { null, inherit, data };
enum class StderrMode { null, inherit, toStdout, capture };
enum class StdoutMode { capture, null, inherit, toStderr };

struct ProcessRequest {
    std::string executable;                  // absolute path, run as is (no PATH search)
    std::vector<std::string> arguments;      // argv[1...]
    std::optional<std::map<std::string, std::string>> environment;  // absent: inherit ours
    StdinMode stdinMode = StdinMode::null;
    std::string stdinData;                   // written then closed when stdinMode == data
    StdoutMode stdoutMode = StdoutMode::capture;
    StderrMode stderrMode = StderrMode::null;
    std::size_t outputLimit = 1 << 20;       // bytes of stdout kept; the rest is drained and dropped
    bool keepNewestOutput = false;           // keep the last outputLimit bytes instead of the first
    std::optional<std::chrono::milliseconds> timeout;  // killed (SIGKILL) when it runs longer
    std::optional<std::string> workingDirectory;
};

struct ProcessResult {
    bool launched = false;        // false: the program could not be started (launchError says why)
    std::string launchError;
    bool exited = false;          // true: exited normally; false: killed by a signal
    int exitStatus = -1;          // valid when exited
    int signal = 0;               // valid when !exited
    bool timedOut = false;
    std::string output;           // stdout, at most outputLimit bytes
    std::string errorOutput;      // stderr when captured (same limit)
    bool outputTruncated = false; // more stdout arrived than outputLimit

    bool succeeded() const { return launched && exited && exitStatus == 0; }
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Never throws for a child's failure; a failure to start shows in launched/launchError.
    virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// posix_spawn with CLOEXEC pipes; SIGPIPE ignored; the child is always reaped.
// Output is read until the child has exited and its pipes are closed; a descendant that still holds
// them after the exit is not waited for beyond a short grace (at most 2 s).
class SystemProcessRunner : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override;
};

// Our own environment as a map.
std::map<std::string, std::string> currentEnvironment();

}  // namespace harbinode
