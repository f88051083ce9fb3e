#pragma once
// SHA-256, HKDF, Ed25519, X25519 and secure random bytes: OpenSSL, with libsodium for SHA-256 and checking
// Ed25519 signatures.
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <array>
#include <stdexcept>

namespace harbinode {

class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Bytes sha256(const Bytes& data);
Bytes sha256(std::string_view data);

// Throws CryptoError only if the system's random source fails.
Bytes secureRandomBytes(std::size_t count);

// Ed25519 signing key; its raw representation is the 32-byte seed.
class Ed25519PrivateKey {
public:
    static Ed25519PrivateKey generate();
    // Throws CryptoError unless exactly 32 bytes.
    static Ed25519PrivateKey fromRaw(const Bytes& seed);

    const Bytes& rawRepresentation() const { return seed_; }
    Bytes publicKey() const;  // 32 raw bytes
    Bytes sign(const Bytes& message) const;  // 64 bytes

private:
    explicit Ed25519PrivateKey(Bytes seed, Bytes publicKey) : seed_(std::move(seed)), public_(std::move(publicKey)) {}
    Bytes seed_;
    Bytes public_;
};

// False for a key that is not 32 bytes, a signature that is not 64 bytes, or a bad signature.
bool ed25519Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature);
// True when the bytes are a usable Ed25519 public key.
bool ed25519IsValidPublicKey(const Bytes& publicKey);

class X25519PrivateKey {
public:
    static X25519PrivateKey generate();
    static X25519PrivateKey fromRaw(const Bytes& raw);  // throws CryptoError unless 32 bytes
    const Bytes& rawRepresentation() const { return raw_; }
    Bytes publicKey() const;
    // Throws CryptoError for a bad peer key.
    Bytes sharedSecret(const Bytes& peerPublicKey) const;

private:
    explicit X25519PrivateKey(Bytes raw, Bytes publicKey) : raw_(std::move(raw)), public_(std::move(publicKey)) {}
    Bytes raw_;
    Bytes public_;
};

Bytes hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, std::size_t outputLength);

}  // namespace harbinode
