#pragma once
// harbinode-relay as a person runs it, for the relay program's tests: a process of its own on 127.0.0.1 (or
// another address) with a certificate for "localhost" from the CA this test process trusts, optionally under
// open-file limits that prlimit sets before the program starts.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/System/Process.hpp"
#include "Support/ConnectionCrowd.hpp"
#include "Support/Pattern.hpp"
#include "Support/ScratchFolder.hpp"
#include "Support/TestCertificateAuthority.hpp"
#include "harbinodeTests/CommandLineProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harbinode::testing {

inline std::string relayProgram() { return std::string(HARBINODE_BINARY_DIR) + "/harbinode-relay"; }

// A certificate for "localhost" from the CA this process trusts, as PEM files.
struct OwnCertificate {
    OwnCertificate() {
        const IssuedCertificate issued = trustedTestAuthority().issue("localhost");
        writeWholeFile(chain, issued.certificatePEM + trustedTestAuthority().certificatePEM());
        writeWholeFile(key, issued.privateKeyPEM);
    }
    ScratchFolder folder;
    std::string chain = folder.file("chain.pem");
    std::string key = folder.file("key.pem");
};

class RelayProcess {
public:
    struct OpenFiles {
        int soft;
        int hard;
    };

    struct Options {
        std::optional<OpenFiles> openFiles{};
        std::string address = "127.0.0.1";
        std::vector<std::string> arguments{};  // more options of the relay's
        std::string program = relayProgram();
        std::map<std::string, std::string> environment{};  // over this process's own
    };

    explicit RelayProcess(std::optional<OpenFiles> openFiles = std::nullopt, const std::string& address = "127.0.0.1")
        : RelayProcess(Options{.openFiles = openFiles, .address = address}) {}

    explicit RelayProcess(const Options& options) {
        std::string program = options.program;
        std::vector<std::string> arguments = {"--address", options.address, "--port", "0", "--certificate",
                                              certificate_.chain, "--key", certificate_.key};
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        if (options.openFiles) {
            arguments.insert(arguments.begin(), {"--nofile=" + std::to_string(options.openFiles->soft) + ":" +
                                                     std::to_string(options.openFiles->hard),
                                                 "--", program});
            program = "/usr/bin/prlimit";  // it sets the limits on itself, then becomes the relay: one pid
        }
        auto environment = currentEnvironment();
        for (const auto& [key, value] : options.environment) environment[key] = value;
        process_ = std::make_unique<CommandLineProcess>(program, arguments, environment);
        if (!process_->waitForOutput("\n")) throw std::runtime_error("the relay did not start: " + process_->err());
        const auto listening = Pattern("listening on [^\n]*:([0-9]+)\n").search(process_->out());
        if (!listening) throw std::runtime_error("the relay printed " + process_->out() + process_->err());
        port_ = static_cast<std::uint16_t>(std::stoi((*listening)[1]));
    }

    std::uint16_t port() const { return port_; }
    int pid() const { return process_->pid(); }
    CommandLineProcess& process() { return *process_; }
    std::string out() const { return process_->out(); }
    RelayPairing newPairing() const { return RelayPairing("localhost", port_, RelayPairing::newPairID()); }

    // Log lines (without their time) that match `pattern` as a whole.
    std::vector<std::string> lines(const std::string& pattern) const {
        const Pattern line("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z (" + pattern + ")");
        std::vector<std::string> found;
        std::string text = out();
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (auto match = line.match(text.substr(start, end - start))) found.push_back((*match)[1]);
            start = end + 1;
        }
        return found;
    }
    // Waits (bounded) until the relay holds a number of descriptors that `wanted` accepts.
    bool waitForDescriptors(const std::function<bool(std::size_t)>& wanted, std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!wanted(openDescriptors(pid()))) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Waits (bounded) until a log line matches `pattern`.
    bool waitForLine(const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (lines(pattern).empty()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    OwnCertificate certificate_;
    std::unique_ptr<CommandLineProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace harbinode::testing
