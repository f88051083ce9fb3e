#pragma once
// How a tool gets onto a node: a prebuilt artifact for its architecture and system version,
// a build from source on the node, or not at all. The planner only chooses.
#include "HarbinodePlatform/Values/Json.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class NodeArchitecture { appleSilicon, intel, unknown };

std::string_view rawValue(NodeArchitecture architecture);  // "arm64", "x86_64", "unknown"
std::optional<NodeArchitecture> nodeArchitectureFromRaw(std::string_view raw);  // exact, case-sensitive
Json toJson(NodeArchitecture architecture);
NodeArchitecture nodeArchitectureFromJson(const Json& value);  // JsonDecodeError on any other string

// Any three numbers, no range check. Ordered field by field as signed integers, so 10.0.0 > 9.9.9.
struct OSVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    Json toJson() const;  // {"major": n, "minor": n, "patch": n}
    static OSVersion fromJson(const Json& json);

    auto operator<=>(const OSVersion&) const = default;
};

// Where an artifact comes from; the URL text is kept as given and not examined.
class ArtifactSource {
public:
    enum class Kind { binary, source };

    static ArtifactSource binary(std::string url) { return ArtifactSource(Kind::binary, std::move(url)); }
    static ArtifactSource source(std::string url) { return ArtifactSource(Kind::source, std::move(url)); }

    Kind kind() const { return kind_; }
    const std::string& url() const { return url_; }

    Json toJson() const;  // {"binary": {"_0": url}} or {"source": {"_0": url}}
    // Exactly one case key (others ignored), else kOneKeyMessage; an empty URL text fails.
    static ArtifactSource fromJson(const Json& json);

    bool operator==(const ArtifactSource&) const = default;

private:
    ArtifactSource(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}
    Kind kind_;
    std::string url_;
};

struct ToolArtifact {
    std::string toolID;
    NodeArchitecture architecture = NodeArchitecture::unknown;
    OSVersion minimumOS;
    ArtifactSource source = ArtifactSource::binary("");

    Json toJson() const;  // "toolID", "architecture", "minimumOS", "source"
    static ToolArtifact fromJson(const Json& json);

    bool operator==(const ToolArtifact& other) const;
};

inline constexpr const char* kNoCompatibleArtifactReason = "No compatible artifact or source is available for this Mac.";

class ArtifactPlan {
public:
    enum class Kind { useBinary, buildOnTarget, blocked };

    static ArtifactPlan useBinary(ToolArtifact artifact) { return ArtifactPlan(Kind::useBinary, std::move(artifact), {}); }
    static ArtifactPlan buildOnTarget(ToolArtifact artifact) {
        return ArtifactPlan(Kind::buildOnTarget, std::move(artifact), {});
    }
    static ArtifactPlan blocked(std::string reason) { return ArtifactPlan(Kind::blocked, std::nullopt, std::move(reason)); }

    Kind kind() const { return kind_; }
    const std::optional<ToolArtifact>& artifact() const { return artifact_; }  // absent when blocked
    const std::string& reason() const { return reason_; }                      // empty unless blocked

    // {"useBinary": {"_0": artifact}}, {"buildOnTarget": {"_0": artifact}}, {"blocked": {"reason": text}}
    Json toJson() const;
    static ArtifactPlan fromJson(const Json& json);  // exactly one case key, else kOneKeyMessage

    bool operator==(const ArtifactPlan& other) const;

private:
    ArtifactPlan(Kind kind, std::optional<ToolArtifact> artifact, std::string reason)
        : kind_(kind), artifact_(std::move(artifact)), reason_(std::move(reason)) {}
    Kind kind_;
    std::optional<ToolArtifact> artifact_;
    std::string reason_;
};

struct ArtifactPlanner {
    // Keeps the artifacts for this tool (exact id), this architecture and a minimum system at or
    // below `os`, in list order; the first binary wins over any source, then the first source.
    static ArtifactPlan plan(std::string_view toolID, NodeArchitecture architecture, const OSVersion& os,
                             const std::vector<ToolArtifact>& artifacts);
};

}  // namespace harbinode
