#pragma once
// The tools a machine manifest looks for, from default-tools.json, which the build embeds in the core.
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

namespace resources {
// The bytes of default-tools.json (a source generated at build time).
std::string_view defaultToolsResource();
}  // namespace resources

struct ToolDescriptor {
    std::string command;  // a plain word: looked up on PATH, and the tool's name in a manifest
    std::string name;
    std::string purpose;
    std::string probe;    // "xcodebuild", "simctl", or anything else for "<tool> version" / "--version"

    Json toJson() const;
    static ToolDescriptor fromJson(const Json& json);  // all four keys required

    bool operator==(const ToolDescriptor&) const = default;
};

class ToolCatalog {
public:
    // Decoded once, safely on concurrent first use; empty when the resource does not decode.
    static const std::vector<ToolDescriptor>& entries();
    static std::optional<ToolDescriptor> descriptor(std::string_view command);

    // A JSON array of descriptors in file order; empty on any problem, with nothing reported.
    static std::vector<ToolDescriptor> decode(std::string_view text);
};

}  // namespace harbinode
