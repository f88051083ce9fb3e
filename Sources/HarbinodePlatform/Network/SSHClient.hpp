#pragma once
// SSH client over libssh: one connection, one session channel, one exec, every step bounded by a deadline.
// No agent, no ~/.ssh/config, no known_hosts: the caller checks the server's host key itself before
// authenticating. The interfaces are small so the transport logic above them can be tested with fakes.
#include "HarbinodePlatform/Network/SSHKeys.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harbinode {

using SSHClock = std::chrono::steady_clock;

class SSHClientError : public std::runtime_error {
public:
    enum class Kind {
        connectionFailed,      // TCP connect failed
        closedBeforeSession,   // the server ended the connection before the handshake and authentication were
                               // done (a busy sshd drops new connections so)
        handshakeFailed,       // key exchange failed
        hostKeyTypeRefused,    // the server holds no host key of the one type we accept
        authenticationFailed,  // the server refused the key or allows no public-key authentication
        channelFailed,         // the session channel could not be opened
        execRefused,           // the server answered the exec request with failure
        transferFailed,        // an error on the open connection or channel
        timedOut,              // a deadline passed before the step finished
    };
    SSHClientError(Kind kind, const std::string& detail);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct SSHConnectRequest {
    std::string host;
    int port = 22;
    std::string hostKeyType;  // the only host key algorithm offered, e.g. "ssh-ed25519"
    SSHClock::time_point deadline;
};

struct SSHOutputChunk {
    Bytes data;          // standard output received, possibly empty
    bool ended = false;  // the server sent end of file or closed the channel, and nothing is left
};

// One session channel. It must not outlive the connection that opened it.
class SSHExecChannel {
public:
    virtual ~SSHExecChannel() = default;
    // Exec request with want-reply set. Returns false when the server refuses it. Throws SSHClientError.
    virtual bool exec(const std::string& command, SSHClock::time_point deadline) = 0;
    // Writes every byte (an empty request writes nothing). When the remote program has already closed the
    // channel the rest is dropped silently: its output decides. Throws SSHClientError.
    virtual void write(const Bytes& data, SSHClock::time_point deadline) = 0;
    // Closes our output side only: the remote program reads end of file. Throws SSHClientError.
    virtual void sendEndOfFile() = 0;
    // Waits at most until `until` for standard output. Standard error is read as it comes, so the channel's
    // window never stalls on it, and only its first line is kept. Throws SSHClientError on a channel error.
    virtual SSHOutputChunk readOutput(SSHClock::time_point until) = 0;
    // The first line the remote program wrote to standard error so far, without its line end, at most
    // kErrorLineBytes of it and "…" where it was cut; empty when it wrote none.
    virtual std::string firstErrorLine() { return {}; }

    static constexpr std::size_t kErrorLineBytes = 240;
};

class SSHConnection {
public:
    virtual ~SSHConnection() = default;
    // The host key the server proved during the handshake; available before any authentication.
    virtual SSHPublicKey hostKey() const = 0;
    // Exactly one public-key attempt with this key. Throws SSHClientError(authenticationFailed) when refused.
    virtual void authenticate(const std::string& username, const Ed25519PrivateKey& key,
                              SSHClock::time_point deadline) = 0;
    // Throws SSHClientError(channelFailed) when the server does not open a session channel.
    virtual std::unique_ptr<SSHExecChannel> openSession(SSHClock::time_point deadline) = 0;
};

class SSHConnector {
public:
    virtual ~SSHConnector() = default;
    // TCP connection (TCP_NODELAY) and SSH handshake offering only the requested host key type.
    // Throws SSHClientError.
    virtual std::unique_ptr<SSHConnection> connect(const SSHConnectRequest& request) = 0;
};

// libssh. Reads no configuration, known-hosts or identity files and writes none.
class LibsshConnector : public SSHConnector {
public:
    std::unique_ptr<SSHConnection> connect(const SSHConnectRequest& request) override;
};

}  // namespace harbinode
