#pragma once
// The installation of one tool, described so the owner sees it before anything is installed.
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

enum class ToolInstallScope { userLocal, system };

std::string_view rawValue(ToolInstallScope scope);  // "user-local", "system"
std::optional<ToolInstallScope> toolInstallScopeFromRaw(std::string_view raw);  // exact, case-sensitive
std::string_view explanation(ToolInstallScope scope);                           // the fixed sentence
Json toJson(ToolInstallScope scope);
ToolInstallScope toolInstallScopeFromJson(const Json& value);  // JsonDecodeError on any other string

// Nothing is validated; texts may be empty.
class ToolInstallPlan {
public:
    // Without requiresOwnerApproval the plan needs approval exactly for the system scope.
    // The explanation is the scope's fixed sentence.
    ToolInstallPlan(std::string toolID, std::string displayName, ToolInstallScope scope, std::string destination,
                    std::string source, std::optional<bool> requiresOwnerApproval = std::nullopt);

    const std::string& toolID() const { return toolID_; }
    const std::string& displayName() const { return displayName_; }
    ToolInstallScope scope() const { return scope_; }
    const std::string& destination() const { return destination_; }
    const std::string& source() const { return source_; }
    bool requiresOwnerApproval() const { return requiresOwnerApproval_; }
    const std::string& explanation() const { return explanation_; }

    Json toJson() const;  // all seven keys
    // All seven keys required; "explanation" and "requiresOwnerApproval" kept as written.
    static ToolInstallPlan fromJson(const Json& json);

    bool operator==(const ToolInstallPlan& other) const;

private:
    struct AsRead {};
    ToolInstallPlan(AsRead, std::string toolID, std::string displayName, ToolInstallScope scope,
                    std::string destination, std::string source, bool requiresOwnerApproval, std::string explanation);
    std::string toolID_;
    std::string displayName_;
    ToolInstallScope scope_;
    std::string destination_;
    std::string source_;
    bool requiresOwnerApproval_;
    std::string explanation_;
};

}  // namespace harbinode
