#pragma once
// SSH public keys in the protocol's and OpenSSH's forms, and the OpenSSH private key text of an Ed25519 key.
// Apart from the client so that a program that only reads and writes keys does not link libssh.
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

namespace harbinode {

// A public key as the SSH protocol carries it.
struct SSHPublicKey {
    std::string type;  // "ssh-ed25519"
    Bytes blob;        // the key blob: string type, string key (RFC 4253 section 6.6, RFC 8709)

    bool operator==(const SSHPublicKey&) const = default;
};

class SSHKeyFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "<type> <base64 blob>[ <comment>]"; the type written in the blob must equal the first field.
// Only "ssh-ed25519" is accepted. The line is not trimmed. Throws SSHKeyFormatError.
SSHPublicKey parseOpenSSHPublicKey(std::string_view line);
// The blob of a raw 32-byte Ed25519 public key. Throws SSHKeyFormatError for another length.
SSHPublicKey ed25519SSHPublicKey(const Bytes& rawPublicKey);
// "<type> <base64 blob>", no comment, no newline.
std::string openSSHPublicKeyLine(const SSHPublicKey& key);
// The unencrypted OpenSSH private key file text ("openssh-key-v1") of an Ed25519 key, for tools that want
// a key file (the OpenSSH client in tests and benchmarks).
std::string openSSHPrivateKeyText(const Ed25519PrivateKey& key);

}  // namespace harbinode
