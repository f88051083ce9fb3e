/*
 * Chooses how a tool reaches a node and converts the choice, with the types it is made of, to and
 * from JSON. The planner filters a list of artifacts by tool, architecture and system version,
 * then wraps a copy of the chosen one in a plan, or gives a reason when none fits. Sources and
 * plans are written as an object with one case key around a payload, and reading picks the factory
 * function from that key. The factories fix which fields a plan holds, and both writing and
 * comparing depend on that.
 */
#include "HarbinodeCore/Fleet/ArtifactPlanning.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"

namespace harbinode {

namespace {

// "unknown" is listed as a value of its own, so that text reads back as NodeArchitecture::unknown,
// while text outside the list gives no value.
constexpr NodeArchitecture kAllNodeArchitectures[] = {NodeArchitecture::appleSilicon, NodeArchitecture::intel,
                                                      NodeArchitecture::unknown};

// Rejects only the empty text; the URL is not parsed, so other strings pass through unchanged.
std::string requireURLText(const Json& object, std::string_view key) {
    std::string text = requireString(object, key);
    if (text.empty()) throw JsonDecodeError("Invalid URL string.");
    return text;
}

}  // namespace

std::string_view rawValue(NodeArchitecture architecture) {
    switch (architecture) {
    case NodeArchitecture::appleSilicon: return "arm64";
    case NodeArchitecture::intel: return "x86_64";
    case NodeArchitecture::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<NodeArchitecture> nodeArchitectureFromRaw(std::string_view raw) {
    for (auto architecture : kAllNodeArchitectures) {
        if (rawValue(architecture) == raw) return architecture;
    }
    return std::nullopt;
}

Json toJson(NodeArchitecture architecture) { return std::string(rawValue(architecture)); }

NodeArchitecture nodeArchitectureFromJson(const Json& value) {
    return decodeRawValue(value, "architecture", "NodeArchitecture", nodeArchitectureFromRaw);
}

Json OSVersion::toJson() const {
    Json object = Json::object();
    object["major"] = major;
    object["minor"] = minor;
    object["patch"] = patch;
    return object;
}

OSVersion OSVersion::fromJson(const Json& json) {
    requireObject(json, "OSVersion");
    // The fields are filled by position and share one type, so reordering them in the struct would
    // swap numbers without a compile error. Braces also fix the order of reading: major, then
    // minor, then patch.
    return OSVersion{requireInt64(json, "major"), requireInt64(json, "minor"), requireInt64(json, "patch")};
}

Json ArtifactSource::toJson() const {
    Json payload = Json::object();
    payload["_0"] = url_;
    return encodeOneKey(kind_ == Kind::binary ? "binary" : "source", std::move(payload));
}

ArtifactSource ArtifactSource::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"binary", "source"});
    std::string url = requireURLText(*found.payload, "_0");
    // decodeOneKey was given just these two names, so a name other than "binary" is "source" here.
    return found.name == "binary" ? binary(std::move(url)) : source(std::move(url));
}

Json ToolArtifact::toJson() const {
    Json object = Json::object();
    object["toolID"] = toolID;
    object["architecture"] = harbinode::toJson(architecture);
    object["minimumOS"] = minimumOS.toJson();
    object["source"] = source.toJson();
    return object;
}

ToolArtifact ToolArtifact::fromJson(const Json& json) {
    requireObject(json, "ToolArtifact");
    // Positional as well: the order must follow the struct's declaration. A failure in a nested
    // version or source refuses the whole artifact.
    return ToolArtifact{requireString(json, "toolID"), nodeArchitectureFromJson(requireKey(json, "architecture")),
                        OSVersion::fromJson(requireKey(json, "minimumOS")),
                        ArtifactSource::fromJson(requireKey(json, "source"))};
}

bool ToolArtifact::operator==(const ToolArtifact& other) const {
    return sameText(toolID, other.toolID) && architecture == other.architecture && minimumOS == other.minimumOS &&
           source == other.source;
}

Json ArtifactPlan::toJson() const {
    Json payload = Json::object();
    switch (kind_) {
    case Kind::useBinary:
        // The artifact can be read without a check because the useBinary and buildOnTarget
        // factories both supply one, and the constructor is private.
        payload["_0"] = artifact_->toJson();
        return encodeOneKey("useBinary", std::move(payload));
    case Kind::buildOnTarget:
        payload["_0"] = artifact_->toJson();
        return encodeOneKey("buildOnTarget", std::move(payload));
    case Kind::blocked:
        payload["reason"] = reason_;
        return encodeOneKey("blocked", std::move(payload));
    }
    return payload;
}

ArtifactPlan ArtifactPlan::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"useBinary", "buildOnTarget", "blocked"});
    // Handled first because a blocked payload carries "reason" and no "_0"; asking it for an
    // artifact would fail.
    if (found.name == "blocked") return blocked(requireString(*found.payload, "reason"));
    ToolArtifact artifact = ToolArtifact::fromJson(requireKey(*found.payload, "_0"));
    return found.name == "useBinary" ? useBinary(std::move(artifact)) : buildOnTarget(std::move(artifact));
}

bool ArtifactPlan::operator==(const ArtifactPlan& other) const {
    // Unequal kinds must leave here. Past this line both plans are of the same kind, so either
    // both hold a reason or both hold an artifact, and the dereference below has a value on each
    // side.
    if (kind_ != other.kind_) return false;
    if (kind_ == Kind::blocked) return sameText(reason_, other.reason_);
    return *artifact_ == *other.artifact_;
}

ArtifactPlan ArtifactPlanner::plan(std::string_view toolID, NodeArchitecture architecture, const OSVersion& os,
                                   const std::vector<ToolArtifact>& artifacts) {
    // Points into the caller's list and is used only during this call; the returned plan holds its
    // own copy.
    const ToolArtifact* firstSource = nullptr;
    for (const auto& artifact : artifacts) {
        // A minimum equal to the node's version fits. On 14.2.0 an artifact needing 14.10.0 is
        // skipped, since 10 > 2 in the minor field. An unknown architecture matches only artifacts
        // marked unknown; it is no wildcard.
        if (!sameText(artifact.toolID, toolID) || artifact.architecture != architecture || artifact.minimumOS > os)
            continue;
        // A binary ends the search at once, but a source cannot, because a binary may still
        // follow. With a fitting source first and a fitting binary second, the binary is returned.
        if (artifact.source.kind() == ArtifactSource::Kind::binary) return ArtifactPlan::useBinary(artifact);
        // Without the null test a later source would replace the first one.
        if (firstSource == nullptr) firstSource = &artifact;
    }
    if (firstSource != nullptr) return ArtifactPlan::buildOnTarget(*firstSource);
    return ArtifactPlan::blocked(kNoCompatibleArtifactReason);
}

}  // namespace harbinode
