/*
 * Checks the hashing, signing, key agreement, key derivation and random functions against
 * published vectors and against each other. Fixed vectors show that the results match the
 * standards, while freshly generated keys show that the two sides of an operation agree. Much of
 * the rest is about refusal: a bad signature or public key makes verification return false, while
 * input of the wrong size to the other functions throws CryptoError.
 */
#include "HarbinodePlatform/Values/Crypto.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// Reads two digits at a time, so "0aff" becomes the bytes 10 and 255. A single digit left at the
// end is dropped without an error.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// One matching set: the public key belongs to this seed, and the signature is over the empty
// message. The test for non-canonical signatures starts from the same set.
const Bytes kRfc8032Seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const Bytes kRfc8032Public = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Bytes kRfc8032Signature = hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hexLower(sha256(std::string_view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha256(Bytes{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The overloads for bytes and for text must hash the same content to the same digest.
    EXPECT_EQ(sha256(bytesOf("abc")), sha256(std::string_view("abc")));
}

TEST(Ed25519, Rfc8032TestVectorOne) {
    const auto key = Ed25519PrivateKey::fromRaw(kRfc8032Seed);
    EXPECT_EQ(key.rawRepresentation(), kRfc8032Seed);
    EXPECT_EQ(key.publicKey(), kRfc8032Public);
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte.
    EXPECT_EQ(key.sign({}), kRfc8032Signature);
    EXPECT_TRUE(ed25519Verify(kRfc8032Public, {}, kRfc8032Signature));
    EXPECT_TRUE(ed25519IsValidPublicKey(kRfc8032Public));
}

TEST(Ed25519, VerifyRefusesWhatItShould) {
    const auto key = Ed25519PrivateKey::generate();
    const Bytes message = bytesOf("approve request 42");
    const Bytes signature = key.sign(message);
    // The changes below cut and index into the signature, so its size must be certain first.
    ASSERT_EQ(signature.size(), 64u);
    // Shows that the unchanged signature is accepted; without this, a function that refused
    // everything would pass the checks below.
    ASSERT_TRUE(ed25519Verify(key.publicKey(), message, signature));

    Bytes shortSignature(signature.begin(), signature.end() - 1);
    Bytes longSignature = signature;
    longSignature.push_back(0);
    const Bytes publicKey = key.publicKey();
    Bytes shortKey(publicKey.begin(), publicKey.end() - 1);
    Bytes flipped = signature;
    // Byte 10 lies in the first half of the signature, the encoded point, not in the scalar that
    // fills the last 32 bytes.
    flipped[10] ^= 0x01;
    Bytes changedMessage = message;
    changedMessage.back() ^= 0x01;

    EXPECT_FALSE(ed25519Verify(key.publicKey(), message, shortSignature));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), message, longSignature));
    EXPECT_FALSE(ed25519Verify(shortKey, message, signature));
    EXPECT_FALSE(ed25519Verify({}, message, signature));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), message, {}));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), message, flipped));
    EXPECT_FALSE(ed25519Verify(key.publicKey(), changedMessage, signature));
    // A well-formed key that did not make this signature.
    EXPECT_FALSE(ed25519Verify(Ed25519PrivateKey::generate().publicKey(), message, signature));
    EXPECT_FALSE(ed25519IsValidPublicKey(shortKey));
    // The length is right, so the content must be what refuses it: the coordinate encoded here is
    // 2^255 - 1, which is not below the field prime 2^255 - 19.
    EXPECT_FALSE(ed25519Verify(Bytes(32, 0xff), message, signature));
}

// The same signature with L added to its S half checks out arithmetically; accepting it would let anyone
// turn one approval into a second, different-looking one.
TEST(Ed25519, RefusesSignatureWithNonCanonicalScalar) {
    // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
    const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    Bytes malleated = kRfc8032Signature;
    unsigned carry = 0;
    // Adds L to the last 32 bytes, lowest byte first. A sum of 0x110 stores 0x10 and carries 1;
    // the largest possible sum, 255 + 255 + 1 = 511, also carries just 1.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = malleated[32 + i] + order[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // S is below L, and L is just above 2^252, so the sum fits into 32 bytes. A carry left over
    // would mean the bytes no longer hold S + L, and the refusal below would prove nothing.
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(ed25519Verify(kRfc8032Public, {}, malleated));
}

// Signing and checking are done by different code; every length of message and any key must agree.
TEST(Ed25519, SignedHereVerifiesForManyKeysAndLengths) {
    // Runs through the lengths 0, 7, 14 and on to 294, which takes the message across several
    // 128-byte blocks of the SHA-512 hash inside Ed25519.
    for (std::size_t length = 0; length < 300; length += 7) {
        const auto key = Ed25519PrivateKey::generate();
        const Bytes message = secureRandomBytes(length);
        const Bytes signature = key.sign(message);
        EXPECT_TRUE(ed25519Verify(key.publicKey(), message, signature)) << length;
        // The empty message has no byte to change. For the others one bit in the middle is
        // flipped: length 7 changes byte 3.
        if (!message.empty()) {
            Bytes changed = message;
            changed[length / 2] ^= 0x80;
            EXPECT_FALSE(ed25519Verify(key.publicKey(), changed, signature)) << length;
        }
    }
}

TEST(Ed25519, KeyRoundTripsThroughRawSeed) {
    const auto key = Ed25519PrivateKey::generate();
    ASSERT_EQ(key.rawRepresentation().size(), 32u);
    const auto again = Ed25519PrivateKey::fromRaw(key.rawRepresentation());
    EXPECT_EQ(again.publicKey(), key.publicKey());
    // Signs with the restored key and checks with the original's public key, so both must hold the
    // same secret.
    EXPECT_TRUE(ed25519Verify(key.publicKey(), bytesOf("x"), again.sign(bytesOf("x"))));
    // One byte less and one byte more than the 32 that a seed must have.
    EXPECT_THROW(Ed25519PrivateKey::fromRaw(Bytes(31, 1)), CryptoError);
    EXPECT_THROW(Ed25519PrivateKey::fromRaw(Bytes(33, 1)), CryptoError);
    EXPECT_NE(Ed25519PrivateKey::generate().rawRepresentation(), key.rawRepresentation());
}

TEST(X25519, Rfc7748Vector) {
    const auto alice = X25519PrivateKey::fromRaw(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const auto bob = X25519PrivateKey::fromRaw(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(hexLower(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexLower(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Both sides must arrive at this one value, each from its own private key and the other's
    // public key.
    EXPECT_EQ(hexLower(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(hexLower(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, RefusesBadPeerKeys) {
    const auto key = X25519PrivateKey::generate();
    EXPECT_THROW(key.sharedSecret(Bytes(31, 9)), CryptoError);
    EXPECT_THROW(key.sharedSecret(Bytes(32, 0)), CryptoError);  // low order: all-zero secret
    EXPECT_THROW(X25519PrivateKey::fromRaw(Bytes(16, 1)), CryptoError);
    const auto other = X25519PrivateKey::generate();
    // Two good keys still agree, so the refusals above are due to the bad input.
    EXPECT_EQ(key.sharedSecret(other.publicKey()), other.sharedSecret(key.publicKey()));
}

TEST(Hkdf, Rfc5869Cases) {
    // 42 bytes are more than one SHA-256 output of 32, so the second block, which is chained to
    // the first, is tested too.
    const Bytes okm = hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(hexLower(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Case 3: empty salt and info.
    EXPECT_EQ(hexLower(hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    EXPECT_TRUE(hkdfSha256(Bytes(22, 0x0b), {}, {}, 0).empty());
    // HKDF numbers its blocks with a single byte, so 255 blocks of 32 bytes, 8160 in all, are the
    // most it can give. This asks for 8161.
    EXPECT_THROW(hkdfSha256(Bytes(22, 0x0b), {}, {}, 255 * 32 + 1), CryptoError);
}

TEST(SecureRandom, GivesRequestedLength) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    EXPECT_EQ(secureRandomBytes(33).size(), 33u);
    // Two equal draws of 32 random bytes are too unlikely to ever fail this by chance.
    EXPECT_NE(secureRandomBytes(32), secureRandomBytes(32));
}

}  // namespace
}  // namespace harbinode
