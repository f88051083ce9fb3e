/*
 * Provides SHA-256, random bytes, Ed25519 signatures, X25519 key agreement and HKDF over plain
 * byte vectors, using libsodium for hashing and verification and OpenSSL for the rest. Private key
 * objects keep raw bytes and a public key derived once at construction; OpenSSL's key handles are
 * rebuilt for each signature or agreement and freed by unique_ptr. Failures throw CryptoError,
 * except that verification answers false.
 */
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <limits>
#include <memory>

namespace harbinode {

namespace {

// This and the deleters below let unique_ptr call OpenSSL's matching free function, so a throw
// midway leaks nothing.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One size serves the Ed25519 seed, the X25519 private key, both kinds of public key and the
// X25519 shared secret.
constexpr std::size_t kKeySize = 32;

Pkey privateKey(int type, const Bytes& raw) {
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
    if (!key) throw CryptoError("The private key could not be loaded.");
    return key;
}

Bytes rawPublicKey(EVP_PKEY* key) {
    Bytes out(kKeySize);
    // Goes in as the room available and comes back as the bytes written, hence the check
    // afterwards.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != kKeySize)
        throw CryptoError("The public key could not be derived.");
    return out;
}

// Hashing and checking signatures are what the worker agent does, once per request. libsodium does both with
// no set-up, where OpenSSL's first digest or key builds its provider tables and reads its configuration, which
// was most of an agent request's instructions. Keys, signing, key agreement and random stay with OpenSSL.
bool sodiumReady() {
    // sodium_init returns 1 when it has run already, so only a negative result is a failure. The
    // static runs it once, even with several threads, and a failure is remembered.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// An empty vector or view may have a null data pointer. This swaps in the address of a static
// byte, which is never read because the size passed with it is 0.
const std::uint8_t* nonNull(const void* data) {
    static const std::uint8_t kEmpty = 0;
    return data ? static_cast<const std::uint8_t*>(data) : &kEmpty;
}

Bytes sha256Of(const void* data, std::size_t size) {
    Bytes out(crypto_hash_sha256_BYTES);
    if (!sodiumReady() || crypto_hash_sha256(out.data(), nonNull(data), size) != 0) throw CryptoError("SHA-256 failed.");
    return out;
}

}  // namespace

Bytes sha256(const Bytes& data) { return sha256Of(data.data(), data.size()); }
Bytes sha256(std::string_view data) { return sha256Of(data.data(), data.size()); }

Bytes secureRandomBytes(std::size_t count) {
    Bytes out(count);
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int length, so large requests go in pieces of at most 1048576 bytes:
        // 2500000 becomes 1048576, 1048576 and 402848. A count of 0 never enters the loop.
        const std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
            throw CryptoError("The system's random source failed.");
        done += chunk;
    }
    return out;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() { return fromRaw(secureRandomBytes(kKeySize)); }

// Any 32 bytes make a valid seed, which is why generate can pass random bytes straight in.
Ed25519PrivateKey Ed25519PrivateKey::fromRaw(const Bytes& seed) {
    if (seed.size() != kKeySize) throw CryptoError("An Ed25519 private key must be 32 bytes.");
    Pkey key = privateKey(EVP_PKEY_ED25519, seed);
    return Ed25519PrivateKey(seed, rawPublicKey(key.get()));
}

Bytes Ed25519PrivateKey::publicKey() const { return public_; }

Bytes Ed25519PrivateKey::sign(const Bytes& message) const {
    Pkey key = privateKey(EVP_PKEY_ED25519, seed_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL rejects one here and takes
    // the message only in a single call, as below.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw CryptoError("Signing could not start.");
    Bytes signature(64);
    std::size_t length = signature.size();
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, data, message.size()) != 1 || length != 64)
        throw CryptoError("Signing failed.");
    return signature;
}

bool ed25519Verify(const Bytes& publicKey, const Bytes& message, const Bytes& signature) {
    // libsodium reads fixed sizes from bare pointers, so a short key or signature must be turned
    // away before the call or it would read past the end.
    if (publicKey.size() != kKeySize || signature.size() != crypto_sign_BYTES) return false;
    if (!sodiumReady()) return false;
    return crypto_sign_verify_detached(signature.data(), nonNull(message.data()), message.size(), publicKey.data()) == 0;
}

// Any 32 bytes load as a key; one that is no point on the curve (or a weak one) fails every verification.
bool ed25519IsValidPublicKey(const Bytes& publicKey) { return publicKey.size() == kKeySize; }

X25519PrivateKey X25519PrivateKey::generate() { return fromRaw(secureRandomBytes(kKeySize)); }

X25519PrivateKey X25519PrivateKey::fromRaw(const Bytes& raw) {
    if (raw.size() != kKeySize) throw CryptoError("An X25519 private key must be 32 bytes.");
    Pkey key = privateKey(EVP_PKEY_X25519, raw);
    return X25519PrivateKey(raw, rawPublicKey(key.get()));
}

Bytes X25519PrivateKey::publicKey() const { return public_; }

// Both sides get the same 32 bytes, each from its own private key and the other's public key. This
// is the raw agreement result, not passed through any key derivation.
Bytes X25519PrivateKey::sharedSecret(const Bytes& peerPublicKey) const {
    if (peerPublicKey.size() != kKeySize) throw CryptoError("An X25519 public key must be 32 bytes.");
    Pkey key = privateKey(EVP_PKEY_X25519, raw_);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!peer) throw CryptoError("The peer's X25519 public key is not usable.");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        throw CryptoError("The X25519 key agreement could not start.");
    Bytes secret(kKeySize);
    std::size_t length = secret.size();
    // OpenSSL refuses an all-zero result (a low-order peer key) here.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kKeySize)
        throw CryptoError("The X25519 key agreement failed.");
    return secret;
}

Bytes hkdfSha256(const Bytes& inputKey, const Bytes& salt, const Bytes& info, std::size_t outputLength) {
    // Returns before any OpenSSL call, so zero bytes is a valid request and not an error.
    if (outputLength == 0) return {};
    // HKDF yields at most 255 blocks of 32 bytes: 8160 passes, 8161 throws.
    if (outputLength > 255 * 32) throw CryptoError("HKDF-SHA256 cannot produce that many bytes.");
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw CryptoError("HKDF is not available.");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw CryptoError("HKDF could not start.");
    static std::uint8_t kEmpty = 0;
    // OpenSSL's parameters take non-const pointers even for input, hence the cast; an empty input
    // gets a non-null address with size 0.
    auto octets = [](const Bytes& b) { return const_cast<std::uint8_t*>(b.empty() ? &kEmpty : b.data()); };
    char digest[] = "SHA256";
    // Room for digest, key, salt, info and the end marker. The entries point at the caller's bytes
    // and at `digest`, which must live until the derivation is done.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(inputKey), inputKey.size());
    // An empty salt is left out, which HKDF treats as a salt of 32 zero bytes.
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    // OpenSSL reads entries up to this marker, so it must directly follow the last one, at index 3
    // without a salt and 4 with one.
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(outputLength);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw CryptoError("HKDF-SHA256 failed.");
    return out;
}

}  // namespace harbinode
