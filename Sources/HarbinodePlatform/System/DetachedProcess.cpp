#include "HarbinodePlatform/System/DetachedProcess.hpp"

#include "HarbinodePlatform/System/ExecutableFiles.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harbinode {

namespace {

// Reaps a child that outlived the settle time; ECHILD (someone else reaped it) is fine.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

DetachedLaunchOutcome launchDetached(const std::string& executable, const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment,
                                     std::chrono::milliseconds settle) {
    std::vector<std::string> argvStore;
    argvStore.reserve(arguments.size() + 1);
    argvStore.push_back(executable);
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (const auto& [key, value] : environment) envStore.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Every set-up call must hold: a program started without its own session or with our descriptors
    // would not be detached at all, so any failure means it is not started.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return DetachedLaunchOutcome::failed;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return DetachedLaunchOutcome::failed;
    }
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                 posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;

    // Its own session: no controlling terminal of ours, and our signals to the group do not reach it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    sigset_t noMask;
    sigemptyset(&noMask);
    ready = ready && posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
            posix_spawnattr_setsigmask(&attributes, &noMask) == 0 &&
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

    pid_t pid = -1;
    int spawnError = ready ? ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data())
                           : -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) return DetachedLaunchOutcome::failed;

    const auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? DetachedLaunchOutcome::started
                                                                   : DetachedLaunchOutcome::failed;
        }
        if (done < 0 && errno != EINTR) return DetachedLaunchOutcome::started;  // reaped elsewhere
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reapInBackground(pid);
    return DetachedLaunchOutcome::started;
}

}  // namespace harbinode
