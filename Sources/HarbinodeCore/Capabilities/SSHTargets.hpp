#pragma once
// What the coordinator needs before it opens an SSH connection: where to go, which host key to accept,
// and its own client key.
#include "HarbinodePlatform/Network/SSHClient.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <stdexcept>
#include <string>

namespace harbinode {

// The one error of the SSH transport. Each case has a text of its own; where the thrower knows the worker, the
// route or the value at fault, its text names them and says what to check. Values compare by case alone.
class SSHCapabilityTransportError : public std::runtime_error {
public:
    enum class Kind { invalidTarget, payloadTooLarge, malformedFrame, untrustedHost, mismatchedTarget, timedOut };

    explicit SSHCapabilityTransportError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}
    SSHCapabilityTransportError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    bool operator==(const SSHCapabilityTransportError& other) const noexcept { return kind_ == other.kind_; }

    // The case's own text, for a thrower that knows nothing more.
    static const char* description(Kind kind) noexcept;

private:
    Kind kind_;
};

[[noreturn]] inline void fail(SSHCapabilityTransportError::Kind kind) { throw SSHCapabilityTransportError(kind); }
[[noreturn]] inline void fail(SSHCapabilityTransportError::Kind kind, const std::string& description) {
    throw SSHCapabilityTransportError(kind, description);
}

class SSHTarget {
public:
    // Throws invalidTarget at the first rule broken (host, user name, port, program pattern, approved
    // program, approved program pattern, "." or ".." components), with a text naming the value and its rule.
    static SSHTarget make(std::string host, int port, std::string username, std::string workerProgram,
                             const std::string& approvedWorkerProgram);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& username() const { return username_; }
    const std::string& workerProgram() const { return workerProgram_; }

    Json toJson() const;
    static SSHTarget fromJson(const Json& json);  // not validated again

    bool operator==(const SSHTarget&) const = default;

private:
    SSHTarget(std::string host, int port, std::string username, std::string workerProgram)
        : host_(std::move(host)), port_(port), username_(std::move(username)), workerProgram_(std::move(workerProgram)) {}

    std::string host_;
    int port_;
    std::string username_;
    std::string workerProgram_;
};

// The only host key a worker may present.
class SSHHostKeyPin {
public:
    // One OpenSSH public-key line, not trimmed. Throws SSHKeyFormatError.
    static SSHHostKeyPin make(std::string_view openSSHKey);

    const SSHPublicKey& approvedKey() const { return approvedKey_; }
    bool accepts(const SSHPublicKey& presented) const { return presented == approvedKey_; }

private:
    explicit SSHHostKeyPin(SSHPublicKey key) : approvedKey_(std::move(key)) {}
    SSHPublicKey approvedKey_;
};

// The coordinator's Ed25519 client key: 32 raw bytes in a private file, made on first use.
class SSHDevelopmentIdentityStore {
public:
    explicit SSHDevelopmentIdentityStore(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Reads the key, or creates it (folder 0700, file 0600 from the first byte). A file that is not a
    // regular file owned by this user with mode exactly 0600 (checked without following links) fails with
    // invalidTarget and is left alone; a file of another length fails with CryptoError; file errors are
    // FileError. Nothing is cached.
    Ed25519PrivateKey privateKey() const;
    // "ssh-ed25519 <base64 blob>", 80 characters, no comment, no newline. Creates the key like privateKey().
    std::string openSSHPublicKey() const;

private:
    std::string path_;
};

}  // namespace harbinode
