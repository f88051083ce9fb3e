#pragma once
// Validated names of tmux sessions, windows and panes, and of a Mac reached over SSH.
// A made value is valid; reading from JSON re-checks only the numeric ones.
#include "HarbinodePlatform/Values/Json.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harbinode {

// The shared validation error: identifiers, tmux commands, launch plans and pairing files
// all report malformed input with this one case.
class RemotePaneError : public std::exception {
public:
    enum class Kind { invalidRequest };

    explicit RemotePaneError(Kind kind = Kind::invalidRequest) noexcept : kind_(kind) {}
    static RemotePaneError invalidRequest() noexcept { return RemotePaneError(Kind::invalidRequest); }

    Kind kind() const noexcept { return kind_; }
    const char* what() const noexcept override;  // the fixed description below
    std::string description() const { return what(); }

    bool operator==(const RemotePaneError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

[[noreturn]] inline void refuse() { throw RemotePaneError::invalidRequest(); }

// "1–400" holds an en dash (U+2013).
inline constexpr const char* kRemotePaneInvalidRequestDescription =
    "Pane text must be one visible line (1\u2013400 characters) and the host/session/window must be safe identifiers.";

// True when the whole text matches ^[A-Za-z0-9_.-]+$ (the session and window rule).
bool isSafeTmuxName(std::string_view text);

// A tmux session name: one or more of A-Z a-z 0-9 _ . -
class TmuxSessionID {
public:
    explicit TmuxSessionID(std::string value);  // throws RemotePaneError
    static TmuxSessionID make(std::string value) { return TmuxSessionID(std::move(value)); }

    const std::string& value() const { return value_; }
    const std::string& description() const { return value_; }

    Json toJson() const;                          // {"value": text}
    static TmuxSessionID fromJson(const Json& json);  // any text accepted, rule not applied

    bool operator==(const TmuxSessionID& other) const;

private:
    struct Unchecked {};
    TmuxSessionID(Unchecked, std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// A tmux window name, same rule as a session name.
class TmuxWindowID {
public:
    explicit TmuxWindowID(std::string value);  // throws RemotePaneError
    static TmuxWindowID make(std::string value) { return TmuxWindowID(std::move(value)); }

    const std::string& value() const { return value_; }
    const std::string& description() const { return value_; }

    Json toJson() const;                         // {"value": text}
    static TmuxWindowID fromJson(const Json& json);  // any text accepted, rule not applied

    bool operator==(const TmuxWindowID& other) const;

private:
    struct Unchecked {};
    TmuxWindowID(Unchecked, std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// Position of a pane in its window, >= 0.
class TmuxPaneIndex {
public:
    explicit TmuxPaneIndex(std::int64_t value);  // throws RemotePaneError when negative
    static TmuxPaneIndex make(std::int64_t value) { return TmuxPaneIndex(value); }

    std::int64_t value() const { return value_; }
    std::string description() const;  // "3"

    Json toJson() const;                          // bare integer
    static TmuxPaneIndex fromJson(const Json& json);  // rule applied again (RemotePaneError)

    auto operator<=>(const TmuxPaneIndex&) const = default;

private:
    std::int64_t value_;
};

// tmux's own pane number, >= 0; written "%12".
class TmuxPaneID {
public:
    explicit TmuxPaneID(std::int64_t value);  // throws RemotePaneError when negative
    static TmuxPaneID make(std::int64_t value) { return TmuxPaneID(value); }

    std::int64_t value() const { return value_; }
    std::string description() const;  // "%12"

    Json toJson() const;                       // bare integer
    static TmuxPaneID fromJson(const Json& json);  // rule applied again (RemotePaneError)

    auto operator<=>(const TmuxPaneID&) const = default;

private:
    std::int64_t value_;
};

// How many lines of pane history a capture may return: 1 to 200.
class TmuxCaptureLineLimit {
public:
    static constexpr std::int64_t kMinimum = 1;
    static constexpr std::int64_t kMaximum = 200;

    explicit TmuxCaptureLineLimit(std::int64_t value);  // throws RemotePaneError outside 1...200
    static TmuxCaptureLineLimit make(std::int64_t value) { return TmuxCaptureLineLimit(value); }

    std::int64_t value() const { return value_; }

    Json toJson() const;                                 // bare integer
    static TmuxCaptureLineLimit fromJson(const Json& json);  // rule applied again (RemotePaneError)

    auto operator<=>(const TmuxCaptureLineLimit&) const = default;

private:
    std::int64_t value_;
};

// An SSH destination, user@host; valid exactly when the handoff target rule accepts it.
// The text is stored as given, untrimmed.
class NodeEndpoint {
public:
    explicit NodeEndpoint(std::string value);  // throws RemotePaneError
    static NodeEndpoint make(std::string value) { return NodeEndpoint(std::move(value)); }

    const std::string& value() const { return value_; }
    const std::string& description() const { return value_; }

    Json toJson() const;                        // {"value": text}
    static NodeEndpoint fromJson(const Json& json);  // any text accepted, rule not applied

    bool operator==(const NodeEndpoint& other) const;

private:
    struct Unchecked {};
    NodeEndpoint(Unchecked, std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// One pane: built from valid parts, adds no rule. Index and id are independent.
class TmuxPane {
public:
    TmuxPane(TmuxSessionID session, TmuxWindowID window, std::optional<TmuxPaneIndex> index,
             std::optional<TmuxPaneID> id)
        : session_(std::move(session)), window_(std::move(window)), index_(index), id_(id) {}

    const TmuxSessionID& session() const { return session_; }
    const TmuxWindowID& window() const { return window_; }
    const std::optional<TmuxPaneIndex>& index() const { return index_; }
    const std::optional<TmuxPaneID>& id() const { return id_; }

    // {"session": {...}, "window": {...}, "index": n, "id": n}; absent index/id left out.
    Json toJson() const;
    // Missing or null index/id read as absent; a negative one fails with RemotePaneError.
    static TmuxPane fromJson(const Json& json);

    bool operator==(const TmuxPane& other) const = default;

private:
    TmuxSessionID session_;
    TmuxWindowID window_;
    std::optional<TmuxPaneIndex> index_;
    std::optional<TmuxPaneID> id_;
};

// Hash of a text consistent with canonical-equivalence equality.
std::size_t canonicalTextHash(std::string_view text);
// Equality under canonical equivalence, byte comparison when both sides are ASCII.
bool sameText(std::string_view a, std::string_view b);
// Both absent, or both present and the same text.
bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Tables of texts compare as tables: the same names (under canonical equivalence) with equal values.
bool sameTextTable(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b);

}  // namespace harbinode

template <>
struct std::hash<harbinode::TmuxSessionID> {
    std::size_t operator()(const harbinode::TmuxSessionID& v) const noexcept {
        return harbinode::canonicalTextHash(v.value());
    }
};
template <>
struct std::hash<harbinode::TmuxWindowID> {
    std::size_t operator()(const harbinode::TmuxWindowID& v) const noexcept {
        return harbinode::canonicalTextHash(v.value());
    }
};
template <>
struct std::hash<harbinode::NodeEndpoint> {
    std::size_t operator()(const harbinode::NodeEndpoint& v) const noexcept {
        return harbinode::canonicalTextHash(v.value());
    }
};
template <>
struct std::hash<harbinode::TmuxPaneIndex> {
    std::size_t operator()(const harbinode::TmuxPaneIndex& v) const noexcept {
        return std::hash<std::int64_t>{}(v.value());
    }
};
template <>
struct std::hash<harbinode::TmuxPaneID> {
    std::size_t operator()(const harbinode::TmuxPaneID& v) const noexcept {
        return std::hash<std::int64_t>{}(v.value());
    }
};
template <>
struct std::hash<harbinode::TmuxCaptureLineLimit> {
    std::size_t operator()(const harbinode::TmuxCaptureLineLimit& v) const noexcept {
        return std::hash<std::int64_t>{}(v.value());
    }
};
template <>
struct std::hash<harbinode::TmuxPane> {
    std::size_t operator()(const harbinode::TmuxPane& p) const noexcept;
};
