#pragma once
// The one rule for an SSH destination typed as text, and the ready-made ssh lines built for it.
#include "HarbinodePlatform/Values/Json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class SSHAuthenticationMode { keychainOpenSSH, tailscaleSSH };

std::string_view rawValue(SSHAuthenticationMode mode);
std::optional<SSHAuthenticationMode> sshAuthenticationModeFromRaw(std::string_view raw);
Json toJson(SSHAuthenticationMode mode);                 // the raw value
SSHAuthenticationMode sshAuthenticationModeFromJson(const Json& json);  // JsonDecodeError on other text

class HandoffCommandError : public std::exception {
public:
    enum class Kind { invalidTarget };

    explicit HandoffCommandError(Kind kind = Kind::invalidTarget) noexcept : kind_(kind) {}
    static HandoffCommandError invalidTarget() noexcept { return HandoffCommandError(Kind::invalidTarget); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

inline constexpr const char* kHandoffInvalidTargetDescription =
    "Enter a target as user@host (for example owner@studio-mac.tailnet.ts.net).";

struct HandoffCommand {
    std::string id;
    std::string title;
    std::string explanation;
    std::string command;
    bool requiresOwnerApproval = false;

    Json toJson() const;
    static HandoffCommand fromJson(const Json& json);  // types only
    bool operator==(const HandoffCommand& other) const;
};

struct HandoffCommandSet {
    std::string target;  // trimmed destination
    SSHAuthenticationMode authenticationMode = SSHAuthenticationMode::keychainOpenSSH;
    std::vector<HandoffCommand> commands;

    // Validates the destination (throws HandoffCommandError) and builds the four lines:
    // "inspect", "approve-admin", "connection-status", "remote-shell".
    static HandoffCommandSet forTarget(std::string_view target, SSHAuthenticationMode authentication);

    Json toJson() const;
    static HandoffCommandSet fromJson(const Json& json);  // types only, no rule applied
    bool operator==(const HandoffCommandSet& other) const;
};

}  // namespace harbinode
