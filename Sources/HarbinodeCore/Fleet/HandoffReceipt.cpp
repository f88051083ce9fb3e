/*
 * Compares two machine manifests tool by tool and keeps the outcome together with copies of both
 * manifests. The public constructor indexes each side by tool name, then walks the source's tools
 * and sorts their names into the ready, missing and mismatched lists. Tools that only the target
 * has are never looked at. Reading from JSON goes through the private constructor, which takes the
 * stored lists without comparing again.
 */
#include "HarbinodeCore/Fleet/HandoffReceipt.hpp"

#include <map>
#include <set>

namespace harbinode {

namespace {

// The index points into manifest.tools, so it is valid only while that manifest lives and its tool
// list is unchanged.
std::map<std::string, const ToolObservation*> byName(const MachineManifest& manifest) {
    std::map<std::string, const ToolObservation*> index;
    for (const ToolObservation& tool : manifest.tools) index[tool.name] = &tool;  // the later one wins
    return index;
}

Json stringArray(const std::vector<std::string>& texts) {
    Json array = Json::array();
    for (const std::string& text : texts) array.push_back(text);
    return array;
}

}  // namespace

HandoffReceipt::HandoffReceipt(const MachineManifest& source, const MachineManifest& target, Timestamp generatedAt)
    : schemaVersion(kHandoffReceiptSchemaVersion), sourceHost(source.host), targetHost(target.host),
      sourceManifest(source), targetManifest(target), generatedAt(generatedAt) {
    const auto sourceTools = byName(source);
    const auto targetTools = byName(target);
    std::set<std::string> judged;
    for (const ToolObservation& listed : source.tools) {
        // A failed insert means the name was judged at an earlier place, so no name enters a list
        // twice.
        if (!judged.insert(listed.name).second) continue;
        // The lookup cannot fail, since the index was built from this same list. It may return a
        // later observation than the listed one.
        const ToolObservation& mine = *sourceTools.at(listed.name);
        auto found = targetTools.find(listed.name);
        const ToolObservation* theirs = found == targetTools.end() ? nullptr : found->second;
        // A tool the target lists as unavailable counts as missing, just like one it does not
        // list. This is decided before the source's own availability is looked at.
        if (!theirs || !theirs->available) {
            missingTools.push_back(listed.name);
            continue;
        }
        // Available on the target but not on the source: the tool enters none of the lists.
        if (!mine.available) continue;
        readyTools.push_back(listed.name);
        // A mismatched tool stays in the ready list too. Versions are compared as plain text, so
        // "2.1" and "2.1.0" differ; when either side has no version, no mismatch is recorded.
        if (mine.version && theirs->version && *mine.version != *theirs->version) mismatchedTools.push_back(listed.name);
    }
}

HandoffReceipt::HandoffReceipt(std::string schemaVersion, std::string sourceHost, std::string targetHost,
                               std::vector<std::string> readyTools, std::vector<std::string> missingTools,
                               std::vector<std::string> mismatchedTools, MachineManifest sourceManifest,
                               MachineManifest targetManifest, Timestamp generatedAt)
    : schemaVersion(std::move(schemaVersion)), sourceHost(std::move(sourceHost)), targetHost(std::move(targetHost)),
      readyTools(std::move(readyTools)), missingTools(std::move(missingTools)),
      mismatchedTools(std::move(mismatchedTools)), sourceManifest(std::move(sourceManifest)),
      targetManifest(std::move(targetManifest)), generatedAt(generatedAt) {}

Json HandoffReceipt::toJson(DateForm dates) const {
    Json json = Json::object();
    json["schemaVersion"] = schemaVersion;
    json["sourceHost"] = sourceHost;
    json["targetHost"] = targetHost;
    json["readyTools"] = stringArray(readyTools);
    json["missingTools"] = stringArray(missingTools);
    json["mismatchedTools"] = stringArray(mismatchedTools);
    json["sourceManifest"] = sourceManifest.toJson(dates);
    json["targetManifest"] = targetManifest.toJson(dates);
    json["generatedAt"] = encodeDate(generatedAt, dates);
    return json;
}

// The date form must be the one used for writing, as it applies to the receipt's own date and to
// both nested manifests. The schema version is kept as read.
HandoffReceipt HandoffReceipt::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "HandoffReceipt");
    return HandoffReceipt(requireString(json, "schemaVersion"), requireString(json, "sourceHost"),
                          requireString(json, "targetHost"), requireStringArray(json, "readyTools"),
                          requireStringArray(json, "missingTools"), requireStringArray(json, "mismatchedTools"),
                          MachineManifest::fromJson(requireKey(json, "sourceManifest"), dates),
                          MachineManifest::fromJson(requireKey(json, "targetManifest"), dates),
                          requireDate(json, "generatedAt", dates));
}

}  // namespace harbinode
