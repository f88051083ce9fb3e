#pragma once
// The built harbinode as a process of its own that a test talks to while it runs: answers written to its
// standard input, its output read as it comes (from files in a scratch folder), stopped by its pid.
// Optionally run as another account (setpriv), as a worker's owner would run it.
#include "Support/ScratchFolder.hpp"
#include "Support/StopChild.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace harbinode::testing {

struct RunAs {
    uid_t uid;
    gid_t gid;
};

class CommandLineProcess {
public:
    CommandLineProcess(std::string program, const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment, std::optional<RunAs> runAs = std::nullopt) {
        // The account reads nothing of ours but these two files, which it writes.
        ::chmod(files_.path().c_str(), 0755);
        outPath_ = files_.file("out");
        errPath_ = files_.file("err");
        std::vector<std::string> argv;
        if (runAs) {
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(runAs->uid), "--regid=" + std::to_string(runAs->gid),
                    "--clear-groups"};
        }
        argv.push_back(std::move(program));
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environ;
        for (const auto& [key, value] : environment) environ.push_back(key + "=" + value);

        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> env;
        for (auto& e : environ) env.push_back(e.data());
        env.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        if (rc != 0) {
            ::close(input[1]);
            throw std::runtime_error("posix_spawn " + argv[0]);
        }
        input_ = input[1];
    }

    ~CommandLineProcess() {
        closeInput();
        stop();
    }
    CommandLineProcess(const CommandLineProcess&) = delete;
    CommandLineProcess& operator=(const CommandLineProcess&) = delete;

    pid_t pid() const { return pid_; }

    void write(const std::string& text) {
        if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "could not write to the program's standard input";
        }
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    std::string out() const { return readOrEmpty(outPath_); }
    std::string err() const { return readOrEmpty(errPath_); }

    // Waits (bounded) until the standard output holds the text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The exit status, or absent when it did not end in time (it is then killed) or ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() >= until) {
                stop();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // SIGTERM by pid, then SIGKILL after 5 seconds.
    void stop() {
        testing::stopChild(pid_);
        pid_ = -1;
    }

private:
    static std::string readOrEmpty(const std::string& path) {
        try {
            return readWholeFile(path);
        } catch (...) {
            return {};
        }
    }

    ScratchFolder files_;
    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace harbinode::testing
