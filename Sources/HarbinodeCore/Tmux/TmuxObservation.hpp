#pragma once
// What a reading command brings back from tmux: the panes of a session, one pane's text, the sessions.
#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbinode {

struct TmuxPaneSnapshot {
    TmuxPane pane;  // index and id always filled by the parser
    TmuxPaneID id;
    bool isActive = false;
    bool isDead = false;
    std::string currentDirectory;
    std::string currentCommand;

    Json toJson() const;
    static TmuxPaneSnapshot fromJson(const Json& json);
    bool operator==(const TmuxPaneSnapshot& other) const;
};

class TmuxPaneTopology {
public:
    // Sorted by window name, then pane index (absent first); stable.
    explicit TmuxPaneTopology(std::vector<TmuxPaneSnapshot> panes);

    const std::vector<TmuxPaneSnapshot>& panes() const { return panes_; }

    Json toJson() const;
    static TmuxPaneTopology fromJson(const Json& json);  // keeps the array order
    bool operator==(const TmuxPaneTopology& other) const = default;

private:
    struct Unsorted {};
    TmuxPaneTopology(Unsorted, std::vector<TmuxPaneSnapshot> panes) : panes_(std::move(panes)) {}
    std::vector<TmuxPaneSnapshot> panes_;
};

inline constexpr std::size_t kPaneOutputMaximumLines = 200;
inline constexpr std::size_t kPaneOutputMaximumBytes = 65536;
inline constexpr const char* kPaneOutputBoundMessage = "Pane output exceeds the bounded observation contract.";

struct TmuxPaneOutput {
    TmuxPane pane;
    std::vector<std::string> lines;  // oldest first, no terminators
    bool wasTruncated = false;

    Json toJson() const;
    // Fails (JsonDecodeError, kPaneOutputBoundMessage) past 200 lines or 65536 bytes of lines.
    static TmuxPaneOutput fromJson(const Json& json);
    bool operator==(const TmuxPaneOutput& other) const;
};

class TmuxObservation {
public:
    enum class Kind { paneTopology, paneOutput };

    static TmuxObservation paneTopology(TmuxPaneTopology topology);
    static TmuxObservation paneOutput(TmuxPaneOutput output);

    Kind kind() const { return kind_; }
    const std::optional<TmuxPaneTopology>& topology() const { return topology_; }
    const std::optional<TmuxPaneOutput>& output() const { return output_; }

    Json toJson() const;  // {"paneTopology":{"_0":...}} or {"paneOutput":{"_0":...}}
    static TmuxObservation fromJson(const Json& json);
    bool operator==(const TmuxObservation& other) const = default;

private:
    explicit TmuxObservation(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<TmuxPaneTopology> topology_;
    std::optional<TmuxPaneOutput> output_;
};

struct TmuxSessionSnapshot {
    TmuxSessionID session;
    std::int64_t windows = 0;
    bool attached = false;

    Json toJson() const;
    static TmuxSessionSnapshot fromJson(const Json& json);
    bool operator==(const TmuxSessionSnapshot& other) const = default;
};

class TmuxTopology {
public:
    explicit TmuxTopology(std::vector<TmuxSessionSnapshot> sessions);  // sorted by name; stable

    const std::vector<TmuxSessionSnapshot>& sessions() const { return sessions_; }

    Json toJson() const;
    static TmuxTopology fromJson(const Json& json);  // keeps the array order
    bool operator==(const TmuxTopology& other) const = default;

private:
    struct Unsorted {};
    TmuxTopology(Unsorted, std::vector<TmuxSessionSnapshot> sessions) : sessions_(std::move(sessions)) {}
    std::vector<TmuxSessionSnapshot> sessions_;
};

}  // namespace harbinode
