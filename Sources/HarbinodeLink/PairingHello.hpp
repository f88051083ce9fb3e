#pragma once
// The three pairing messages: each side's hello, the coordinator's offer and the worker's answer. On the wire
// each is one compact JSON object whose keys are the field names; bytes are standard base64 with padding; an
// absent optional field is left out, and on reading a missing key and null both mean absent. Unknown keys are
// ignored. Nothing is checked when a message is built or read; the rules at the end are what the handshake
// checks as each message arrives, and the pairing files check what they store.
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

struct PairingHello {
    std::string role;         // "coordinator" or "worker" when made here; whatever the peer sent when read
    std::string macID;
    std::string displayName;
    Bytes agreementKey;       // raw X25519 public key made fresh for this attempt
    std::string sshPublicKey; // one OpenSSH line: the coordinator's client key, the worker's host key
    std::optional<Bytes> approvalPublicKey;  // coordinator: the owner's raw Ed25519 public key
    std::optional<std::string> username;     // worker: the account that takes jobs
    std::optional<std::string> agentPath;    // worker: the agent program

    PairingHello(RelayRole role, std::string macID, std::string displayName, Bytes agreementKey,
                 std::string sshPublicKey, std::optional<Bytes> approvalPublicKey = std::nullopt,
                 std::optional<std::string> username = std::nullopt, std::optional<std::string> agentPath = std::nullopt);

    Json toJson() const;
    // Throws JsonDecodeError.
    static PairingHello fromJson(const Json& json);

    // The form the check number hashes: compact, keys in byte order (each only when present), bytes in
    // standard base64, "/" written as "\/", control characters escaped ("\n", "\u001f"), every other
    // character as its UTF-8 bytes. Every party must write exactly these bytes.
    std::string canonicalForm() const;

    // True when the Mac id, the display name and the user name (when present) hold no control character
    // (containsControlCharacter): they reach the owner's screen and the worker's authorized_keys comment.
    bool hasPlainNames() const;

    bool operator==(const PairingHello&) const = default;
};

// Sent by the coordinator once the numbers matched.
struct PairingOffer {
    std::string pairID;                     // the relay pair id the pair uses from now on
    std::vector<std::string> capabilities;  // what the coordinator asks for, in its order

    Json toJson() const;
    static PairingOffer fromJson(const Json& json);  // throws JsonDecodeError
    bool operator==(const PairingOffer&) const = default;
};

// The worker's reply to the offer.
struct PairingAnswer {
    bool accepted = false;
    std::vector<std::string> capabilities;  // what the worker allows

    Json toJson() const;
    static PairingAnswer fromJson(const Json& json);  // throws JsonDecodeError
    bool operator==(const PairingAnswer&) const = default;
};

// A capability name as an offer or an answer may carry it: not empty, no white space, no control character.
// One name per line of the worker's allowed-capabilities file, so a name must not hide a second one.
bool isCapabilityName(std::string_view name);

// A message from the other side that breaks the rules above; the attempt ends before anything is shown,
// answered or written.
class PairingMessageError : public std::exception {
public:
    enum class Kind {
        helloNames,      // a hello whose names fail hasPlainNames()
        capabilityName,  // an offer or answer naming something that is not a capability name
        notOffered,      // an answer allowing a capability the offer did not ask for
    };

    explicit PairingMessageError(Kind kind) noexcept : kind_(kind) {}

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;  // a fixed description per kind
    bool operator==(const PairingMessageError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

}  // namespace harbinode
