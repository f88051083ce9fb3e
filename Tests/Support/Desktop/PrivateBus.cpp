/*
 * Runs a dbus-daemon as a child process on a configuration written to the scratch folder, and
 * learns its address from the line it prints into a pipe. The constructor returns only once that
 * whole line has arrived, so the address is ready for use; otherwise it throws. The child is ended
 * and collected the same way after a failed start and in the destructor.
 */
#include "Support/Desktop/PrivateBus.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace harbinode::testing {

namespace {

// Polls because waitpid has no time limit of its own. An error, such as no such child being left,
// also counts as gone.
bool reaped(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!reaped(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this second wait is there to collect the child and leave no
        // zombie.
        reaped(pid, std::chrono::seconds(5));
    }
}

}  // namespace

PrivateBus::PrivateBus() {
    const std::string config = folder_.file("bus.conf");
    writeWholeFile(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:dir=" + folder_.path() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the daemon. The copy that dup2 puts on its
    // standard output does not inherit the flag, so that one alone survives the exec.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Its complaint that a test may not raise the descriptor limit is noise.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string configArgument = "--config-file=" + config;
    const char* argv[] = {"dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                          nullptr};
    const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("dbus-daemon could not be started");
    }

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The line may come in pieces, so reading goes on until a newline. Polling in slices of 100 ms
    // lets the deadline be checked even while the daemon is silent.
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd descriptor{pipeFds[0], POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
        // Zero means the daemon closed its output, usually by exiting. This is seen only because
        // the parent has closed its own write end.
        if (count <= 0) break;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeFds[0]);
    const auto newline = output.find('\n');
    if (newline == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child must be ended here.
        stop(pid_);
        throw std::runtime_error("dbus-daemon did not print its address: " + output);
    }
    address_ = output.substr(0, newline);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) stop(pid_);
}

}  // namespace harbinode::testing
