#pragma once
// The relay rendezvous: which relay to meet at, and the pair id both parties give it.
#include "HarbinodePlatform/Values/Encoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// The relay's TCP port.
inline constexpr std::uint16_t kRelayPort = 8443;

// The relay host setting: the trimmed text of <home>/.harbinode/relay-host, or "localhost" when the file is
// missing, unreadable or blank.
std::string relayHost(const std::string& home);
// The same setting read from a data folder itself (the file "relay-host" in it).
std::string relayHostInDataFolder(const std::string& dataFolder);

// Standard base64 with "+" as "-", "/" as "_" and no "=" (RFC 4648 section 5): 32 bytes give 43 characters.
std::string unpaddedBase64URL(const Bytes& bytes);

enum class RelayRole { coordinator, worker };

const char* relayRoleRawValue(RelayRole role);
// Exact, case-sensitive.
std::optional<RelayRole> relayRoleFromRawValue(std::string_view text);

class RelayPairing {
public:
    // The pair id must be 43 characters of A-Z, a-z, 0-9, "-" and "_" (checked first); the host 1 to 253
    // ASCII letters, digits, "." and "-", starting with a letter or digit. The port is stored as given.
    // Throws LinkError::invalidInput.
    RelayPairing(std::string host, std::uint16_t port, std::string pairID);

    // 32 fresh secure random bytes in unpadded base64url: 43 characters. Throws CryptoError when the
    // system's random source fails.
    static std::string newPairID();

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& pairID() const { return pairID_; }

    // "HBN1 <role> <pair id>\n"
    Bytes hello(RelayRole role) const;

    bool operator==(const RelayPairing&) const = default;

private:
    std::string host_;
    std::uint16_t port_;
    std::string pairID_;
};

}  // namespace harbinode
