#include "HarbinodePlatform/Network/SSHKeys.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace harbinode {

namespace {

constexpr const char* kEd25519 = "ssh-ed25519";

void appendUint32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendString(Bytes& out, const Bytes& value) {
    appendUint32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

void appendString(Bytes& out, std::string_view value) { appendString(out, bytesOf(value)); }

// Reads one SSH string at `offset`; absent when the bytes run out.
std::optional<Bytes> readString(const Bytes& in, std::size_t& offset) {
    if (offset > in.size() || in.size() - offset < 4) return std::nullopt;
    std::uint32_t length = (std::uint32_t(in[offset]) << 24) | (std::uint32_t(in[offset + 1]) << 16) |
                           (std::uint32_t(in[offset + 2]) << 8) | std::uint32_t(in[offset + 3]);
    offset += 4;
    if (in.size() - offset < length) return std::nullopt;
    Bytes value(in.begin() + static_cast<std::ptrdiff_t>(offset),
                in.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    return value;
}

}  // namespace

// libssh imports this form from memory, so the key never touches a file.
std::string openSSHPrivateKeyText(const Ed25519PrivateKey& key) {
    const Bytes& seed = key.rawRepresentation();
    Bytes publicKey = key.publicKey();
    Bytes publicBlob;
    appendString(publicBlob, kEd25519);
    appendString(publicBlob, publicKey);

    Bytes privateSection;
    Bytes check = secureRandomBytes(4);
    privateSection.insert(privateSection.end(), check.begin(), check.end());
    privateSection.insert(privateSection.end(), check.begin(), check.end());
    appendString(privateSection, kEd25519);
    appendString(privateSection, publicKey);
    Bytes secret(seed);
    secret.insert(secret.end(), publicKey.begin(), publicKey.end());
    appendString(privateSection, secret);
    std::fill(secret.begin(), secret.end(), 0);
    appendString(privateSection, std::string_view());
    for (std::uint8_t pad = 1; privateSection.size() % 8 != 0; ++pad) privateSection.push_back(pad);

    Bytes blob = bytesOf("openssh-key-v1");
    blob.push_back(0);
    appendString(blob, "none");
    appendString(blob, "none");
    appendString(blob, std::string_view());
    appendUint32(blob, 1);
    appendString(blob, publicBlob);
    appendString(blob, privateSection);
    std::fill(privateSection.begin(), privateSection.end(), 0);

    std::string encoded = base64Encode(blob);
    std::fill(blob.begin(), blob.end(), 0);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 70) text += encoded.substr(i, 70) + "\n";
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    std::fill(encoded.begin(), encoded.end(), '\0');
    return text;
}

SSHPublicKey ed25519SSHPublicKey(const Bytes& rawPublicKey) {
    if (rawPublicKey.size() != 32) throw SSHKeyFormatError("an Ed25519 public key has 32 bytes");
    SSHPublicKey key{kEd25519, {}};
    appendString(key.blob, kEd25519);
    appendString(key.blob, rawPublicKey);
    return key;
}

SSHPublicKey parseOpenSSHPublicKey(std::string_view line) {
    auto firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) throw SSHKeyFormatError("expected \"<type> <base64 key>\"");
    std::string_view type = line.substr(0, firstSpace);
    std::string_view rest = line.substr(firstSpace + 1);
    std::string_view encoded = rest.substr(0, rest.find(' '));
    if (type != kEd25519) throw SSHKeyFormatError("unsupported key type");
    auto blob = base64Decode(encoded);
    if (!blob) throw SSHKeyFormatError("the key is not valid base64");
    std::size_t offset = 0;
    auto innerType = readString(*blob, offset);
    auto keyBytes = innerType ? readString(*blob, offset) : std::nullopt;
    if (!innerType || !keyBytes || offset != blob->size()) throw SSHKeyFormatError("malformed key blob");
    if (stringOf(*innerType) != type) throw SSHKeyFormatError("the key type does not match the key blob");
    if (keyBytes->size() != 32) throw SSHKeyFormatError("an Ed25519 public key has 32 bytes");
    return SSHPublicKey{std::string(type), *blob};
}

std::string openSSHPublicKeyLine(const SSHPublicKey& key) { return key.type + " " + base64Encode(key.blob); }

}  // namespace harbinode
