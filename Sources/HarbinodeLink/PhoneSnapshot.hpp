#pragma once
// What a paired phone shows: the coordinator, its nodes, the approval that waits, what runs and how the last
// job ended. Sent whole, one compact JSON line per snapshot; dates are numbers of seconds since 2001, an
// absent optional is left out, and on reading a missing key and null both mean absent. Unknown keys are
// ignored. Nothing is checked when a snapshot is built or read.
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace harbinode {

struct PhoneSnapshot {
    // One paired node as the phone lists it.
    struct Node {
        std::string name;
        std::string detail;  // one line about the node

        Json toJson() const;
        static Node fromJson(const Json& json);  // throws JsonDecodeError
        bool operator==(const Node&) const = default;
    };

    // The action that waits for the owner; a decision names it by `id`.
    struct Approval {
        std::string id;
        std::string title;
        std::string summary;
        std::string macName;

        Json toJson() const;
        static Approval fromJson(const Json& json);  // throws JsonDecodeError
        bool operator==(const Approval&) const = default;
    };

    // How the last job ended.
    struct Result {
        std::string title;
        bool succeeded = false;
        std::string message;
        Timestamp finishedAt = 0;

        Json toJson() const;
        static Result fromJson(const Json& json);  // throws JsonDecodeError
        bool operator==(const Result&) const = default;
    };

    std::string coordinatorName;
    std::vector<Node> macs;  // in the order given
    std::optional<Approval> pending;
    std::optional<std::string> running;
    std::optional<Result> lastResult;

    Json toJson() const;
    static PhoneSnapshot fromJson(const Json& json);  // throws JsonDecodeError
    bool operator==(const PhoneSnapshot&) const = default;
};

}  // namespace harbinode
