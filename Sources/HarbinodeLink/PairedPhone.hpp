#pragma once
// What the coordinator keeps about one paired phone, and the one capability a phone can hold. JSON keys are the
// field names, all required; the key is standard base64 with padding.
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <string>

namespace harbinode {

struct PhoneCapability {
    static constexpr const char* approve = "approve-on-phone";
};

struct PairedPhone {
    std::string id;
    std::string name;   // used in the link's log lines
    Bytes approvalKey;  // raw 32-byte Ed25519 public key that verifies the phone's decisions
    std::string pairID; // the relay pair id on which the coordinator waits for this phone

    Json toJson() const;
    static PairedPhone fromJson(const Json& json);  // throws JsonDecodeError
    bool operator==(const PairedPhone&) const = default;
};

}  // namespace harbinode
