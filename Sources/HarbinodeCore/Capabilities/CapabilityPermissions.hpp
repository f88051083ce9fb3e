#pragma once
// What an action asks for and what a Mac allows: access levels, resource scopes, grants, requests and the
// evaluator that decides between them.
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// ---------------------------------------------------------------------------------------
// Access levels, ordered by declaration: read < propose < write < execute < administrator.
enum class AccessLevel { read, propose, write, execute, administrator };

std::string_view rawValue(AccessLevel level);
// Exact, case-sensitive raw values only.
std::optional<AccessLevel> accessLevelFromRaw(std::string_view raw);
Json toJson(AccessLevel level);
AccessLevel accessLevelFromJson(const Json& json);  // JsonDecodeError on any other text

// ---------------------------------------------------------------------------------------
// What a capability acts on. One-key JSON: {"machine":{"_0":..}}, {"tmux":{"session":..}},
// {"repository":{"_0":..}}, {"application":{"bundleID":..}}, {"system":{}}.
class ResourceScope {
public:
    enum class Kind { machine, tmux, repository, application, system };

    static ResourceScope machine(std::string identifier);
    static ResourceScope tmux(std::string session);  // "*" in a grant: every session
    static ResourceScope repository(std::string path);
    static ResourceScope application(std::string bundleID);
    static ResourceScope system();

    Kind kind() const { return kind_; }
    // The payload text (identifier, session, path or bundle id); empty for system.
    const std::string& text() const { return text_; }

    // Grant-side rule: does this (grant) scope cover the request's scope?
    bool matches(const ResourceScope& request) const;

    Json toJson() const;
    static ResourceScope fromJson(const Json& json);

    bool operator==(const ResourceScope& other) const;

private:
    ResourceScope(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// ---------------------------------------------------------------------------------------
struct CapabilityGrant {
    std::string capability;
    AccessLevel maximumAccess = AccessLevel::read;
    ResourceScope scope = ResourceScope::system();
    bool ownerApprovalRequired = true;

    Json toJson() const;
    static CapabilityGrant fromJson(const Json& json);
    bool operator==(const CapabilityGrant& other) const;
};

struct CapabilityRequest {
    std::string capability;
    AccessLevel requestedAccess = AccessLevel::read;
    ResourceScope scope = ResourceScope::system();
    bool ownerApproved = false;
    std::string operation;  // not evaluated, but part of the approval digest

    Json toJson() const;
    static CapabilityRequest fromJson(const Json& json);
    bool operator==(const CapabilityRequest& other) const;
};

// ---------------------------------------------------------------------------------------
// One-key JSON: {"allowed":{}}, {"approvalRequired":{}}, {"denied":{"_0":reason}}.
class PermissionDecision {
public:
    enum class Kind { allowed, approvalRequired, denied };

    static PermissionDecision allowed() { return PermissionDecision(Kind::allowed, {}); }
    static PermissionDecision approvalRequired() { return PermissionDecision(Kind::approvalRequired, {}); }
    static PermissionDecision denied(std::string reason) { return PermissionDecision(Kind::denied, std::move(reason)); }

    Kind kind() const { return kind_; }
    const std::string& reason() const { return reason_; }  // empty unless denied

    Json toJson() const;
    static PermissionDecision fromJson(const Json& json);

    bool operator==(const PermissionDecision& other) const;

private:
    PermissionDecision(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

inline constexpr const char* kNoGrantDenial = "No grant exists for this capability and resource scope.";
inline constexpr const char* kAccessExceedsGrantDenial = "Requested access exceeds the capability grant.";

// First matching grant decides. Pure: no state, no clock, never fails.
class CapabilityPermissionEvaluator {
public:
    explicit CapabilityPermissionEvaluator(std::vector<CapabilityGrant> grants) : grants_(std::move(grants)) {}

    // The grant a worker ships with: "tmux" up to execute on every session, owner approval required.
    static std::vector<CapabilityGrant> shippedGrants();

    const std::vector<CapabilityGrant>& grants() const { return grants_; }
    PermissionDecision evaluate(const CapabilityRequest& request) const;

private:
    std::vector<CapabilityGrant> grants_;
};

}  // namespace harbinode
