/*
 * Turns the embedded tool list into descriptors on first use and answers lookups by scanning that
 * one shared list.
 */
#include "HarbinodeCore/Fleet/ToolCatalog.hpp"

namespace harbinode {

Json ToolDescriptor::toJson() const {
    Json json = Json::object();
    json["command"] = command;
    json["name"] = name;
    json["purpose"] = purpose;
    json["probe"] = probe;
    return json;
}

ToolDescriptor ToolDescriptor::fromJson(const Json& json) {
    requireObject(json, "ToolDescriptor");
    return ToolDescriptor{requireString(json, "command"), requireString(json, "name"), requireString(json, "purpose"),
                          requireString(json, "probe")};
}

std::vector<ToolDescriptor> ToolCatalog::decode(std::string_view text) {
    try {
        const Json json = parseJson(text);
        if (!json.is_array()) return {};
        std::vector<ToolDescriptor> entries;
        // A single bad element throws out of the loop, so the entries decoded before it are
        // dropped too and the result is empty.
        for (const Json& element : json) entries.push_back(ToolDescriptor::fromJson(element));
        return entries;
    } catch (const JsonDecodeError&) {
    } catch (const nlohmann::json::exception&) {
    }
    return {};
}

const std::vector<ToolDescriptor>& ToolCatalog::entries() {
    // Later calls return this same object, so the reference stays usable after the call, and a
    // failed decode is not tried again.
    static const std::vector<ToolDescriptor> entries = decode(resources::defaultToolsResource());
    return entries;
}

std::optional<ToolDescriptor> ToolCatalog::descriptor(std::string_view command) {
    // The match is on exact bytes, and if a command occurs twice the earlier entry is returned.
    for (const ToolDescriptor& entry : entries()) {
        if (entry.command == command) return entry;
    }
    return std::nullopt;
}

}  // namespace harbinode
