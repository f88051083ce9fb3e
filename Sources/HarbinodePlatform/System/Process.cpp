#include "HarbinodePlatform/System/Process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace harbinode {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPollSlice{50};
constexpr std::chrono::milliseconds kQuietAfterExit{100};
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

void ignoreSigpipeOnce() {
    // A child that closes its stdin early must not kill us with SIGPIPE; writes report EPIPE instead.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A close-on-exec descriptor above 2, so a dup2 onto 0/1/2 in the child never aliases it.
int highDescriptor(int fd) {
    if (fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

bool makePipe(Fd& readEnd, Fd& writeEnd, std::string& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("Could not create a pipe: ") + std::strerror(errno);
        return false;
    }
    readEnd.reset(highDescriptor(fds[0]));
    writeEnd.reset(highDescriptor(fds[1]));
    if (!readEnd.valid() || !writeEnd.valid()) {
        error = std::string("Could not create a pipe: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void appendLimited(std::string& target, const char* data, std::size_t size, std::size_t limit, bool* truncated) {
    const std::size_t room = target.size() < limit ? limit - target.size() : 0;
    const std::size_t kept = std::min(room, size);
    target.append(data, kept);
    if (kept < size && truncated != nullptr) *truncated = true;
}

// Keeps the newest bytes; trims in large steps so a long stream costs linear time.
void appendNewest(std::string& target, const char* data, std::size_t size, std::size_t limit, bool& truncated) {
    target.append(data, size);
    if (target.size() > 2 * limit + 4096) {
        target.erase(0, target.size() - limit);
        truncated = true;
    } else if (target.size() > limit) {
        truncated = true;
    }
}

void decodeStatus(int status, ProcessResult& result) {
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exited = false;
        result.signal = WTERMSIG(status);
    }
}

// Blocking reap, retried on EINTR.
void reap(pid_t pid, ProcessResult& result) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid) decodeStatus(status, result);
}

// The spawn's file actions and attributes; `error` is set when either could not be initialised.
class SpawnActions {
public:
    SpawnActions() {
        if (const int failed = posix_spawn_file_actions_init(&actions_); failed != 0) {
            error_ = failed;
            return;
        }
        actionsReady_ = true;
        if (const int failed = posix_spawnattr_init(&attributes_); failed != 0) {
            error_ = failed;
            return;
        }
        attributesReady_ = true;
    }
    ~SpawnActions() {
        if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
        if (attributesReady_) posix_spawnattr_destroy(&attributes_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }
    // Keeps the first failure of a posix_spawn* call; 0 while none failed.
    void check(int status) {
        if (error_ == 0) error_ = status;
    }
    int error() const { return error_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool actionsReady_ = false;
    bool attributesReady_ = false;
    int error_ = 0;
};

// Both ends of the pipes a request asks for; the child's ends are closed once it runs.
struct Pipes {
    Fd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;

    bool open(const ProcessRequest& request, std::string& error) {
        if (request.stdinMode == StdinMode::data && !makePipe(stdinRead, stdinWrite, error)) return false;
        if (request.stdoutMode == StdoutMode::capture && !makePipe(stdoutRead, stdoutWrite, error)) return false;
        if (request.stderrMode == StderrMode::capture && !makePipe(stderrRead, stderrWrite, error)) return false;
        return true;
    }
    void closeChildEnds() {
        stdinRead.reset();
        stdoutWrite.reset();
        stderrWrite.reset();
    }
    bool anyOpen() const { return stdinWrite.valid() || stdoutRead.valid() || stderrRead.valid(); }
    void closeAll() {
        stdinWrite.reset();
        stdoutRead.reset();
        stderrRead.reset();
    }
};

// The child's standard streams, its working folder and its signal state; false (error set) when an action
// could not be added.
bool prepareSpawn(const ProcessRequest& request, const Pipes& pipes, SpawnActions& spawn, std::string& error) {
    const auto failed = [&] {
        error = "Could not prepare to start " + request.executable + ": " + std::strerror(spawn.error());
        return false;
    };
    if (spawn.error() != 0) return failed();
    posix_spawn_file_actions_t* actions = spawn.actions();
    switch (request.stdinMode) {
    case StdinMode::null: spawn.check(posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0)); break;
    case StdinMode::inherit: break;
    case StdinMode::data: spawn.check(posix_spawn_file_actions_adddup2(actions, pipes.stdinRead.get(), 0)); break;
    }
    // stdout first: toStderr copies our stderr before the child's stderr is rewired.
    switch (request.stdoutMode) {
    case StdoutMode::capture: spawn.check(posix_spawn_file_actions_adddup2(actions, pipes.stdoutWrite.get(), 1)); break;
    case StdoutMode::null: spawn.check(posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0)); break;
    case StdoutMode::inherit: break;
    case StdoutMode::toStderr: spawn.check(posix_spawn_file_actions_adddup2(actions, 2, 1)); break;
    }
    switch (request.stderrMode) {
    case StderrMode::null: spawn.check(posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0)); break;
    case StderrMode::inherit: break;
    case StderrMode::toStdout: spawn.check(posix_spawn_file_actions_adddup2(actions, 1, 2)); break;
    case StderrMode::capture: spawn.check(posix_spawn_file_actions_adddup2(actions, pipes.stderrWrite.get(), 2)); break;
    }
    // The child gets 0, 1 and 2 only, even if someone else left a descriptor inheritable.
    spawn.check(posix_spawn_file_actions_addclosefrom_np(actions, 3));
    if (request.workingDirectory) {
        spawn.check(posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory->c_str()));
    }

    // We ignore SIGPIPE; the child must get the default back, and an empty signal mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    spawn.check(posix_spawnattr_setsigdefault(spawn.attributes(), &defaults));
    spawn.check(posix_spawnattr_setsigmask(spawn.attributes(), &empty));
    spawn.check(posix_spawnattr_setflags(spawn.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    return spawn.error() == 0 || failed();
}

// argv and, when the request gives one, envp, pointing into strings that live as long as this value.
class SpawnArguments {
public:
    explicit SpawnArguments(const ProcessRequest& request) {
        argv_.push_back(const_cast<char*>(request.executable.c_str()));
        for (const auto& argument : request.arguments) argv_.push_back(const_cast<char*>(argument.c_str()));
        argv_.push_back(nullptr);
        if (!request.environment) return;
        for (const auto& [key, value] : *request.environment) environmentStrings_.push_back(key + "=" + value);
        for (auto& entry : environmentStrings_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    char* const* argv() const { return argv_.data(); }
    // Ours when the request gives no environment.
    char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

private:
    std::vector<char*> argv_;
    std::vector<std::string> environmentStrings_;
    std::vector<char*> envp_;
};

// A started child: whether it has exited and been reaped, and its deadline.
class Child {
public:
    Child(pid_t pid, const std::optional<std::chrono::milliseconds>& timeout)
        : pid_(pid), deadline_(timeout ? std::optional<Clock::time_point>(Clock::now() + *timeout) : std::nullopt) {}

    bool reaped() const { return reaped_; }
    const std::optional<Clock::time_point>& deadline() const { return deadline_; }
    Clock::time_point exitedAt() const { return exitedAt_; }

    // Reaps the child without blocking when it has exited.
    void check(ProcessResult& result) {
        if (reaped_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            decodeStatus(status, result);
            reaped_ = true;
            exitedAt_ = Clock::now();
        }
    }
    // Past the deadline: killed, and true.
    bool killOnTimeout(ProcessResult& result) {
        if (!deadline_ || Clock::now() < *deadline_) return false;
        ::kill(pid_, SIGKILL);
        result.timedOut = true;
        return true;
    }
    // The pipes are closed but the child may still run: waits for it until the deadline (killing it then), or
    // without one as long as it takes; always reaps it.
    void finish(ProcessResult& result) {
        if (reaped_) return;
        if (deadline_ && !result.timedOut) {
            // Most children exit right after closing their output, so the first waits are short.
            auto pause = std::chrono::milliseconds(1);
            for (;;) {
                check(result);
                if (reaped_) return;
                if (killOnTimeout(result)) break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
                std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), pause));
                pause = std::min(pause * 2, kPollSlice);
            }
        }
        reap(pid_, result);
        reaped_ = true;
    }

private:
    pid_t pid_;
    std::optional<Clock::time_point> deadline_;
    bool reaped_ = false;
    Clock::time_point exitedAt_{};
};

// Reads one ready output pipe into `target`; closes it at its end or on a read error.
void drainOutput(const ProcessRequest& request, Fd& fd, std::string& target, bool* truncated, bool keepNewest,
                 char* buffer, std::size_t bufferSize) {
    const ssize_t got = ::read(fd.get(), buffer, bufferSize);
    if (got > 0) {
        if (keepNewest) {
            appendNewest(target, buffer, static_cast<std::size_t>(got), request.outputLimit, *truncated);
        } else {
            appendLimited(target, buffer, static_cast<std::size_t>(got), request.outputLimit, truncated);
        }
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

// Writes what the child's standard input can take now; closes it when all is written or the child stopped reading.
void feedInput(const ProcessRequest& request, Fd& fd, short events, std::size_t& offset) {
    if (events & (POLLERR | POLLHUP | POLLNVAL)) {
        fd.reset();
        return;
    }
    const std::size_t left = request.stdinData.size() - offset;
    const ssize_t written = ::write(fd.get(), request.stdinData.data() + offset, std::min<std::size_t>(left, 65536));
    if (written > 0) {
        offset += static_cast<std::size_t>(written);
        if (offset == request.stdinData.size()) fd.reset();
    } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fd.reset();  // EPIPE: the child stopped reading
    }
}

// Feeds standard input and reads the output pipes until they close, the child times out, or shortly after the
// child's exit when a descendant keeps them open.
void exchange(const ProcessRequest& request, Pipes& pipes, Child& child, ProcessResult& result) {
    std::size_t stdinOffset = 0;
    if (pipes.stdinWrite.valid()) {
        if (request.stdinData.empty()) {
            pipes.stdinWrite.reset();
        } else {
            fcntl(pipes.stdinWrite.get(), F_SETFL, fcntl(pipes.stdinWrite.get(), F_GETFL) | O_NONBLOCK);
        }
    }

    char buffer[65536];
    while (pipes.anyOpen()) {
        child.check(result);
        if (child.reaped()) {
            // Whatever the child wrote is in the pipes now. A descendant that kept them open must
            // not hold us: stop after a quiet moment, or at the latest shortly after the exit.
            pipes.stdinWrite.reset();
            if (Clock::now() - child.exitedAt() > kDrainAfterExit) break;
        } else if (child.killOnTimeout(result)) {
            break;
        }
        pollfd fds[3];
        int count = 0;
        int stdinIndex = -1, stdoutIndex = -1, stderrIndex = -1;
        if (pipes.stdinWrite.valid()) {
            stdinIndex = count;
            fds[count++] = {pipes.stdinWrite.get(), POLLOUT, 0};
        }
        if (pipes.stdoutRead.valid()) {
            stdoutIndex = count;
            fds[count++] = {pipes.stdoutRead.get(), POLLIN, 0};
        }
        if (pipes.stderrRead.valid()) {
            stderrIndex = count;
            fds[count++] = {pipes.stderrRead.get(), POLLIN, 0};
        }
        if (count == 0) break;
        // Short slices so a child's exit and the deadline are noticed while its pipes stay open.
        auto slice = child.reaped() ? kQuietAfterExit : kPollSlice;
        if (child.deadline() && !child.reaped()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*child.deadline() - Clock::now());
            slice = std::max(std::chrono::milliseconds(0), std::min(slice, left + std::chrono::milliseconds(1)));
        }
        const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (child.reaped()) break;  // quiet after the exit: only a descendant holds the pipes
            continue;
        }

        if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
            feedInput(request, pipes.stdinWrite, fds[stdinIndex].revents, stdinOffset);
        }
        if (stdoutIndex >= 0 && fds[stdoutIndex].revents != 0) {
            drainOutput(request, pipes.stdoutRead, result.output, &result.outputTruncated, request.keepNewestOutput,
                        buffer, sizeof buffer);
        }
        if (stderrIndex >= 0 && fds[stderrIndex].revents != 0) {
            drainOutput(request, pipes.stderrRead, result.errorOutput, nullptr, false, buffer, sizeof buffer);
        }
    }
    if (request.keepNewestOutput && result.output.size() > request.outputLimit) {
        result.output.erase(0, result.output.size() - request.outputLimit);
    }
    pipes.closeAll();
}

}  // namespace

ProcessResult SystemProcessRunner::run(const ProcessRequest& request) {
    ignoreSigpipeOnce();
    ProcessResult result;

    Pipes pipes;
    if (!pipes.open(request, result.launchError)) return result;
    SpawnActions spawn;
    if (!prepareSpawn(request, pipes, spawn, result.launchError)) return result;
    const SpawnArguments arguments(request);

    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, request.executable.c_str(), spawn.actions(), spawn.attributes(),
                                       arguments.argv(), arguments.envp());
    if (spawnError != 0) {
        result.launchError = "Could not start " + request.executable + ": " + std::strerror(spawnError);
        return result;
    }
    result.launched = true;
    pipes.closeChildEnds();

    Child child(pid, request.timeout);
    exchange(request, pipes, child, result);
    child.finish(result);
    return result;
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

}  // namespace harbinode
