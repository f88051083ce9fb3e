#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <string_view>

namespace harbinode {
namespace {

// Absolute, bounded, and nothing a shell would read inside single quotes or around them.
// Control characters (tab included) are refused too: the line is typed into a live shell.
bool passesLaunchPathRule(std::string_view text) {
    if (text.empty() || text.front() != '/') return false;
    if (graphemeCount(text) > ToolLaunchPlan::kMaximumPathLength) return false;
    if (containsControlCharacter(text)) return false;
    return text.find_first_of("'\"`$;&|<>") == std::string_view::npos;
}

bool passesArgumentRule(std::string_view text) {
    if (text.empty() || text.size() > ToolLaunchPlan::kMaximumArgumentLength) return false;
    for (unsigned char c : text) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             std::string_view("._:/=@+,-").find(static_cast<char>(c)) != std::string_view::npos;
        if (!allowed) return false;
    }
    return true;
}

bool passesToolIDRule(std::string_view text) {
    if (text.size() < 2) return false;
    if (!(text.front() >= 'a' && text.front() <= 'z')) return false;
    for (unsigned char c : text.substr(1)) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

ToolLaunchPlan::ToolLaunchPlan(std::string toolID, std::string executable, std::vector<std::string> searchPaths,
                               std::vector<std::string> arguments, AccessLevel requestedAccess)
    : toolID_(std::move(toolID)),
      executable_(std::move(executable)),
      searchPaths_(std::move(searchPaths)),
      arguments_(std::move(arguments)),
      requestedAccess_(requestedAccess) {
    if (!passesToolIDRule(toolID_)) refuse();
    if (!passesLaunchPathRule(executable_)) refuse();
    if (searchPaths_.empty()) refuse();
    for (const auto& path : searchPaths_) {
        if (!passesLaunchPathRule(path)) refuse();
    }
    if (requestedAccess_ < AccessLevel::execute) refuse();
    if (arguments_.size() > kMaximumArguments) refuse();
    for (const auto& argument : arguments_) {
        if (!passesArgumentRule(argument)) refuse();
    }
}

std::string ToolLaunchPlan::renderedCommand() const {
    std::string line = "env 'PATH=";
    for (std::size_t i = 0; i < searchPaths_.size(); ++i) {
        if (i > 0) line += ':';
        line += searchPaths_[i];
    }
    line += "' '" + executable_ + "'";
    for (const auto& argument : arguments_) line += " '" + argument + "'";
    return line;
}

Json ToolLaunchPlan::toJson() const {
    Json json = Json::object();
    json["toolID"] = toolID_;
    json["executable"] = executable_;
    json["searchPaths"] = searchPaths_;
    json["arguments"] = arguments_;
    json["requestedAccess"] = std::string(rawValue(requestedAccess_));
    return json;
}

ToolLaunchPlan ToolLaunchPlan::fromJson(const Json& json) {
    requireObject(json, "ToolLaunchPlan");
    std::string toolID = requireString(json, "toolID");
    std::string executable = requireString(json, "executable");
    std::vector<std::string> searchPaths = requireStringArray(json, "searchPaths");
    std::vector<std::string> arguments = requireStringArray(json, "arguments");
    AccessLevel access = AccessLevel::execute;
    if (const Json* value = optionalValue(json, "requestedAccess")) access = accessLevelFromJson(*value);
    return ToolLaunchPlan(std::move(toolID), std::move(executable), std::move(searchPaths), std::move(arguments),
                          access);
}

bool ToolLaunchPlan::operator==(const ToolLaunchPlan& other) const {
    auto sameList = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameText(a[i], b[i])) return false;
        }
        return true;
    };
    return sameText(toolID_, other.toolID_) && sameText(executable_, other.executable_) &&
           sameList(searchPaths_, other.searchPaths_) && sameList(arguments_, other.arguments_) &&
           requestedAccess_ == other.requestedAccess_;
}

}  // namespace harbinode
