#pragma once
// The short texts the console and the panel show, built from the model's state. Kept apart from the widgets so
// each rule reads in one place.
#include "HarbinodeApp/Model/MenuBarModel.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace harbinode::StatusTexts {

inline constexpr const char* kSeparator = " \u00B7 ";

// "1 Mac", "3 Macs": every paired node plus this one.
std::string nodeCount(std::size_t pairedNodes);

// "<architecture> · <os> · <disk>", or "reading…" before this machine's manifest was read.
std::string thisNodeDetail(const std::optional<MachineManifest>& manifest);

// A paired node's line: its problem text, else what its manifest says with the count of missing tools, else
// "not checked yet", else "last seen <when>" relative to `now`.
std::string nodeDetail(const Node& node, const std::map<std::string, MachineManifest>& manifests,
                       const std::map<std::string, std::string>& problems, Timestamp now);

// "now", "3 minutes ago", "yesterday", "in 2 hours", "last week"...
std::string relativeTime(Timestamp then, Timestamp now);

// The panel's one line: the progress text, a waiting proposal, that nothing is loaded yet, the newest receipt, or
// the node count.
std::string islandStatus(const MenuBarModel& model);

}  // namespace harbinode::StatusTexts
