/*
 * Finds the relay's host, checks the values that name a meeting there and writes the hello line
 * that asks for it. A host read from the setting is only trimmed; its form is checked when a
 * RelayPairing is built with it, so a malformed setting shows up there as a LinkError. Because a
 * pairing is built only from values that passed both checks, hello can join them with spaces and a
 * newline and needs no escaping.
 */
#include "HarbinodeLink/RelayPairing.hpp"

#include "HarbinodeLink/LinkError.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {

namespace {

bool isAsciiLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isPairID(std::string_view text) {
    return text.size() == 43 &&
           std::all_of(text.begin(), text.end(), [](char c) { return isAsciiLetterOrDigit(c) || c == '-' || c == '_'; });
}

bool isRelayHost(std::string_view text) {
    return !text.empty() && text.size() <= 253 && isAsciiLetterOrDigit(text.front()) &&
           std::all_of(text.begin(), text.end(), [](char c) { return isAsciiLetterOrDigit(c) || c == '.' || c == '-'; });
}

}  // namespace

std::string relayHost(const std::string& home) { return relayHostInDataFolder(home + "/.harbinode"); }

std::string relayHostInDataFolder(const std::string& dataFolder) {
    // Missing or unreadable (a FIFO, a folder, more than a line can be): the default.
    const SafeFileRead text = readSafeFile(dataFolder + "/relay-host", kOneLineFileRule);
    if (text.status == SafeFileRead::Status::read) {
        // A blank file leaves an empty host here and falls through to the same default as a failed
        // read.
        std::string host = trimWhitespaceAndNewlines(text.contents);
        if (!host.empty()) return host;
    }
    return "localhost";
}

const char* relayRoleRawValue(RelayRole role) { return role == RelayRole::coordinator ? "coordinator" : "worker"; }

std::optional<RelayRole> relayRoleFromRawValue(std::string_view text) {
    if (text == "coordinator") return RelayRole::coordinator;
    if (text == "worker") return RelayRole::worker;
    return std::nullopt;
}

RelayPairing::RelayPairing(std::string host, std::uint16_t port, std::string pairID)
    : host_(std::move(host)), port_(port), pairID_(std::move(pairID)) {
    // Checks the members, since the arguments have already been moved from.
    if (!isPairID(pairID_)) throw LinkError::invalidInput(kInvalidPairID);
    if (!isRelayHost(host_)) throw LinkError::invalidInput(invalidRelayHostText(host_));
}

std::string unpaddedBase64URL(const Bytes& bytes) {
    std::string text = base64Encode(bytes);
    std::string id;
    id.reserve(text.size());
    for (char c : text) {
        if (c == '+') {
            id += '-';
        } else if (c == '/') {
            id += '_';
        } else if (c != '=') {
            id += c;
        }
    }
    return id;
}

// Base64 turns 32 bytes into 44 characters, the last of them "="; without it 43 remain, the length
// isPairID demands.
std::string RelayPairing::newPairID() { return unpaddedBase64URL(secureRandomBytes(32)); }

Bytes RelayPairing::hello(RelayRole role) const {
    return bytesOf(std::string("HBN1 ") + relayRoleRawValue(role) + " " + pairID_ + "\n");
}

}  // namespace harbinode
