/*
 * Describes a planned tool installation and carries it through JSON, together with the fixed texts
 * of the two scopes. A new plan derives its explanation, and if need be its approval flag, from
 * the scope; a plan read from JSON takes both from the record. Both routes end in the same private
 * constructor, which only stores what it is given.
 */
#include "HarbinodeCore/Worker/ToolInstallModels.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

std::string_view rawValue(ToolInstallScope scope) {
    switch (scope) {
    case ToolInstallScope::userLocal: return "user-local";
    case ToolInstallScope::system: return "system";
    }
    return "user-local";
}

std::optional<ToolInstallScope> toolInstallScopeFromRaw(std::string_view raw) {
    // The search compares against rawValue, so the spellings live in one place. A further scope
    // must be added to this list as well, or its text would not be recognised.
    for (auto scope : {ToolInstallScope::userLocal, ToolInstallScope::system}) {
        if (rawValue(scope) == raw) return scope;
    }
    return std::nullopt;
}

std::string_view explanation(ToolInstallScope scope) {
    switch (scope) {
    case ToolInstallScope::userLocal: return "Installs only for this Harbinode user; no sudo or system files.";
    case ToolInstallScope::system: return "Installs for all users and may require an administrator password.";
    }
    // Only a value outside the enumeration gets here, since both scopes return above.
    return "";
}

Json toJson(ToolInstallScope scope) { return std::string(rawValue(scope)); }

ToolInstallScope toolInstallScopeFromJson(const Json& value) {
    return decodeRawValue(value, "scope", "ToolInstallScope", toolInstallScopeFromRaw);
}

// An explicit flag wins over the scope: system with false stays false, and user-local with true
// stays true. With no flag, system gives true and user-local gives false. The free explanation
// function needs its namespace because the member of the same name hides it.
ToolInstallPlan::ToolInstallPlan(std::string toolID, std::string displayName, ToolInstallScope scope,
                                 std::string destination, std::string source, std::optional<bool> requiresOwnerApproval)
    : ToolInstallPlan(AsRead{}, std::move(toolID), std::move(displayName), scope, std::move(destination),
                      std::move(source), requiresOwnerApproval.value_or(scope == ToolInstallScope::system),
                      std::string(harbinode::explanation(scope))) {}

// The private AsRead tag selects this overload, which derives nothing, so stored values survive a
// round trip even if they differ from what the scope would give.
ToolInstallPlan::ToolInstallPlan(AsRead, std::string toolID, std::string displayName, ToolInstallScope scope,
                                 std::string destination, std::string source, bool requiresOwnerApproval,
                                 std::string explanation)
    : toolID_(std::move(toolID)),
      displayName_(std::move(displayName)),
      scope_(scope),
      destination_(std::move(destination)),
      source_(std::move(source)),
      requiresOwnerApproval_(requiresOwnerApproval),
      explanation_(std::move(explanation)) {}

Json ToolInstallPlan::toJson() const {
    Json object = Json::object();
    object["toolID"] = toolID_;
    object["displayName"] = displayName_;
    object["scope"] = harbinode::toJson(scope_);
    object["destination"] = destination_;
    object["source"] = source_;
    object["requiresOwnerApproval"] = requiresOwnerApproval_;
    object["explanation"] = explanation_;
    return object;
}

ToolInstallPlan ToolInstallPlan::fromJson(const Json& json) {
    requireObject(json, "ToolInstallPlan");
    // These are function arguments, so their evaluation order is not fixed; with several bad keys,
    // which one is reported first may vary.
    return ToolInstallPlan(AsRead{}, requireString(json, "toolID"), requireString(json, "displayName"),
                           toolInstallScopeFromJson(requireKey(json, "scope")), requireString(json, "destination"),
                           requireString(json, "source"), requireBool(json, "requiresOwnerApproval"),
                           requireString(json, "explanation"));
}

// Texts go through canonicallyEqual, whereas a defaulted comparison would use the plain equality
// of std::string. Every stored field takes part, including the explanation, so two plans of the
// same scope can still differ by that text.
bool ToolInstallPlan::operator==(const ToolInstallPlan& other) const {
    return canonicallyEqual(toolID_, other.toolID_) && canonicallyEqual(displayName_, other.displayName_) &&
           scope_ == other.scope_ && canonicallyEqual(destination_, other.destination_) &&
           canonicallyEqual(source_, other.source_) && requiresOwnerApproval_ == other.requiresOwnerApproval_ &&
           canonicallyEqual(explanation_, other.explanation_);
}

}  // namespace harbinode
