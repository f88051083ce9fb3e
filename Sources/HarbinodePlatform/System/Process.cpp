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

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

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

}  // namespace

ProcessResult SystemProcessRunner::run(const ProcessRequest& request) {
    ignoreSigpipeOnce();
    ProcessResult result;

    Fd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
    if (request.stdinMode == StdinMode::data && !makePipe(stdinRead, stdinWrite, result.launchError)) return result;
    if (request.stdoutMode == StdoutMode::capture && !makePipe(stdoutRead, stdoutWrite, result.launchError))
        return result;
    if (request.stderrMode == StderrMode::capture && !makePipe(stderrRead, stderrWrite, result.launchError))
        return result;

    SpawnActions spawn;
    posix_spawn_file_actions_t* actions = &spawn.actions;
    switch (request.stdinMode) {
    case StdinMode::null: posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0); break;
    case StdinMode::inherit: break;
    case StdinMode::data: posix_spawn_file_actions_adddup2(actions, stdinRead.get(), 0); break;
    }
    // stdout first: toStderr copies our stderr before the child's stderr is rewired.
    switch (request.stdoutMode) {
    case StdoutMode::capture: posix_spawn_file_actions_adddup2(actions, stdoutWrite.get(), 1); break;
    case StdoutMode::null: posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0); break;
    case StdoutMode::inherit: break;
    case StdoutMode::toStderr: posix_spawn_file_actions_adddup2(actions, 2, 1); break;
    }
    switch (request.stderrMode) {
    case StderrMode::null: posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0); break;
    case StderrMode::inherit: break;
    case StderrMode::toStdout: posix_spawn_file_actions_adddup2(actions, 1, 2); break;
    case StderrMode::capture: posix_spawn_file_actions_adddup2(actions, stderrWrite.get(), 2); break;
    }
    // The child gets 0, 1 and 2 only, even if someone else left a descriptor inheritable.
    posix_spawn_file_actions_addclosefrom_np(actions, 3);
    if (request.workingDirectory)
        posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory->c_str());

    // We ignore SIGPIPE; the child must get the default back, and an empty signal mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    posix_spawnattr_setsigmask(&spawn.attributes, &empty);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> environmentStrings;
    std::vector<char*> envp;
    char** environment = environ;
    if (request.environment) {
        for (const auto& [key, value] : *request.environment) environmentStrings.push_back(key + "=" + value);
        for (auto& entry : environmentStrings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        environment = envp.data();
    }

    pid_t pid = -1;
    const int spawnError =
        posix_spawn(&pid, request.executable.c_str(), actions, &spawn.attributes, argv.data(), environment);
    if (spawnError != 0) {
        result.launchError = "Could not start " + request.executable + ": " + std::strerror(spawnError);
        return result;
    }
    result.launched = true;
    stdinRead.reset();
    stdoutWrite.reset();
    stderrWrite.reset();

    const auto deadline = request.timeout ? std::optional<Clock::time_point>(Clock::now() + *request.timeout)
                                          : std::nullopt;
    bool reaped = false;
    std::optional<Clock::time_point> exitedAt;
    auto checkChild = [&] {
        if (reaped) return;
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            decodeStatus(status, result);
            reaped = true;
            exitedAt = Clock::now();
        }
    };
    auto killOnTimeout = [&] {
        if (!deadline || Clock::now() < *deadline) return false;
        ::kill(pid, SIGKILL);
        result.timedOut = true;
        return true;
    };

    std::size_t stdinOffset = 0;
    if (stdinWrite.valid()) {
        if (request.stdinData.empty()) stdinWrite.reset();
        else fcntl(stdinWrite.get(), F_SETFL, fcntl(stdinWrite.get(), F_GETFL) | O_NONBLOCK);
    }

    char buffer[65536];
    while (stdinWrite.valid() || stdoutRead.valid() || stderrRead.valid()) {
        checkChild();
        if (reaped) {
            // Whatever the child wrote is in the pipes now. A descendant that kept them open must
            // not hold us: stop after a quiet moment, or at the latest shortly after the exit.
            stdinWrite.reset();
            if (Clock::now() - *exitedAt > kDrainAfterExit) break;
        } else if (killOnTimeout()) {
            break;
        }
        pollfd fds[3];
        int count = 0;
        int stdinIndex = -1, stdoutIndex = -1, stderrIndex = -1;
        if (stdinWrite.valid()) {
            stdinIndex = count;
            fds[count++] = {stdinWrite.get(), POLLOUT, 0};
        }
        if (stdoutRead.valid()) {
            stdoutIndex = count;
            fds[count++] = {stdoutRead.get(), POLLIN, 0};
        }
        if (stderrRead.valid()) {
            stderrIndex = count;
            fds[count++] = {stderrRead.get(), POLLIN, 0};
        }
        if (count == 0) break;
        // Short slices so a child's exit and the deadline are noticed while its pipes stay open.
        auto slice = reaped ? kQuietAfterExit : kPollSlice;
        if (deadline && !reaped) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            slice = std::max(std::chrono::milliseconds(0), std::min(slice, left + std::chrono::milliseconds(1)));
        }
        const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(slice.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (reaped) break;  // quiet after the exit: only a descendant holds the pipes
            continue;
        }

        if (stdinIndex >= 0 && fds[stdinIndex].revents != 0) {
            if (fds[stdinIndex].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                stdinWrite.reset();
            } else {
                const std::size_t left = request.stdinData.size() - stdinOffset;
                const ssize_t written = ::write(stdinWrite.get(), request.stdinData.data() + stdinOffset,
                                                std::min<std::size_t>(left, sizeof buffer));
                if (written > 0) {
                    stdinOffset += static_cast<std::size_t>(written);
                    if (stdinOffset == request.stdinData.size()) stdinWrite.reset();
                } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    stdinWrite.reset();  // EPIPE: the child stopped reading
                }
            }
        }
        auto drain = [&](int index, Fd& fd, std::string& target, bool* truncated) {
            if (index < 0 || fds[index].revents == 0) return;
            const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
            if (got > 0) {
                appendLimited(target, buffer, static_cast<std::size_t>(got), request.outputLimit, truncated);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();
            }
        };
        if (request.keepNewestOutput && stdoutIndex >= 0 && fds[stdoutIndex].revents != 0) {
            const ssize_t got = ::read(stdoutRead.get(), buffer, sizeof buffer);
            if (got > 0) {
                appendNewest(result.output, buffer, static_cast<std::size_t>(got), request.outputLimit,
                             result.outputTruncated);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                stdoutRead.reset();
            }
        } else {
            drain(stdoutIndex, stdoutRead, result.output, &result.outputTruncated);
        }
        drain(stderrIndex, stderrRead, result.errorOutput, nullptr);
    }
    if (request.keepNewestOutput && result.output.size() > request.outputLimit) {
        result.output.erase(0, result.output.size() - request.outputLimit);
    }
    stdinWrite.reset();
    stdoutRead.reset();
    stderrRead.reset();
    if (reaped) return result;

    if (deadline && !result.timedOut) {
        // The pipes are closed but the child may still run: wait for it until the deadline. Most children
        // exit right after closing their output, so the first waits are short.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            checkChild();
            if (reaped) return result;
            if (killOnTimeout()) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), pause));
            pause = std::min(pause * 2, kPollSlice);
        }
    }
    reap(pid, result);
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
