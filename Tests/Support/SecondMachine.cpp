/*
 * Builds a second network namespace held open by a sleeping child process, and links it to the
 * caller's with a veth pair. The constructor waits for the namespace, opens it, then configures
 * the near end directly and the far end through run(). run() relies on the open namespace
 * descriptor, which the destructor closes before stopping the child.
 */
#include "Support/SecondMachine.hpp"

#include "Support/PrivateNetwork.hpp"
#include "Support/StopChild.hpp"

#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace harbinode::testing {

namespace {

// The link's text identifies the namespace, so equal texts mean the same one. A failed read gives
// an empty string.
std::string namespaceOf(const std::string& process) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + process + "/ns/net", error).string();
}

void mustRun(const std::string& arguments) {
    if (auto failure = runIp(arguments)) throw std::runtime_error("second machine: " + *failure);
}

}  // namespace

SecondMachine::SecondMachine() {
    // A process that only holds the new namespace until the test ends (bounded in case nothing stops it).
    std::vector<std::string> argv = {"/usr/bin/unshare", "--net", "--", "/bin/sleep", "900"};
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    if (::posix_spawn(&holder_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("second machine: cannot start unshare");
    }
    const std::string own = namespaceOf("self");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string held = namespaceOf(std::to_string(holder_));
        // The spawn returns before unshare has switched namespaces; until then the child still
        // shows the caller's own.
        if (!held.empty() && held != own) break;
        if (std::chrono::steady_clock::now() >= until) {
            stopChild(holder_);
            throw std::runtime_error("second machine: no namespace of its own");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    namespace_ = ::open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    // A throwing constructor gets no destructor call, so the descriptor and the child are released
    // here.
    try {
        if (namespace_ < 0) throw std::runtime_error("second machine: cannot open its namespace");
        // The far end is created straight inside the child's namespace, so it has to be configured
        // from there.
        mustRun("link add hbn-here type veth peer name hbn-there netns " + std::to_string(holder_));
        mustRun(std::string("addr add ") + kHereAddress + "/24 dev hbn-here");
        mustRun("link set hbn-here up");
        run([] {
            mustRun("link set lo up");
            mustRun(std::string("addr add ") + kThereAddress + "/24 dev hbn-there");
            mustRun("link set hbn-there up");
        });
    } catch (...) {
        if (namespace_ >= 0) ::close(namespace_);
        stopChild(holder_);
        throw;
    }
}

SecondMachine::~SecondMachine() {
    ::close(namespace_);
    stopChild(holder_);
}

void SecondMachine::run(const std::function<void()>& work) const {
    std::exception_ptr failure;
    // Namespaces belong to a thread, and what a thread starts inherits them.
    std::thread inside([&] {
        try {
            if (::setns(namespace_, CLONE_NEWNET) != 0) throw std::runtime_error("second machine: setns failed");
            work();
        } catch (...) {
            // An exception leaving the thread function would terminate the program, so it is
            // carried over and rethrown after the join.
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace harbinode::testing
