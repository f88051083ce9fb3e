/*
 * Encodes tmux observations as JSON, decodes them again, and fixes the order of panes and
 * sessions. The public list constructors sort. Decoding goes through the private Unsorted
 * constructors instead, so a decoded list stays in the order it was sent. Decoders check the shape
 * of the JSON before building anything, and pane text must also fit the line and byte bounds.
 * TmuxObservation ties these together by carrying either a pane list or a pane's text, with its
 * kind deciding which one is written.
 */
#include "HarbinodeCore/Tmux/TmuxObservation.hpp"

#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>

namespace harbinode {
namespace {

// The size check comes first, so b[i] stays in range and a list that is only a prefix of the other
// is unequal: {"a"} differs from {"a", ""}.
bool sameLines(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameText(a[i], b[i])) return false;
    }
    return true;
}

// {"<key>": [each item's JSON]}, and back in the array's order.
template <class Item>
Json listJson(const char* key, const std::vector<Item>& items) {
    // Starting from an explicit array lets an empty list come out as {"panes": []} with the key
    // still present.
    Json list = Json::array();
    for (const Item& item : items) list.push_back(item.toJson());
    Json json = Json::object();
    json[key] = std::move(list);
    return json;
}

// One element that fails to decode fails the whole list; no shortened list is returned.
template <class Item>
std::vector<Item> listFromJson(const Json& json, const char* typeName, const char* key) {
    requireObject(json, typeName);
    std::vector<Item> items;
    for (const Json& element : requireArray(json, key)) items.push_back(Item::fromJson(element));
    return items;
}

}  // namespace

Json TmuxPaneSnapshot::toJson() const {
    Json json = Json::object();
    json["pane"] = pane.toJson();
    json["id"] = id.toJson();
    json["isActive"] = isActive;
    json["isDead"] = isDead;
    json["currentDirectory"] = currentDirectory;
    json["currentCommand"] = currentCommand;
    return json;
}

TmuxPaneSnapshot TmuxPaneSnapshot::fromJson(const Json& json) {
    requireObject(json, "TmuxPaneSnapshot");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    const TmuxPaneID id = TmuxPaneID::fromJson(requireKey(json, "id"));
    const bool isActive = requireBool(json, "isActive");
    const bool isDead = requireBool(json, "isDead");
    std::string directory = requireString(json, "currentDirectory");
    std::string command = requireString(json, "currentCommand");
    return TmuxPaneSnapshot{std::move(pane), id, isActive, isDead, std::move(directory), std::move(command)};
}

// Written out by hand because directory and command are compared with sameText, which a defaulted
// comparison would not use.
bool TmuxPaneSnapshot::operator==(const TmuxPaneSnapshot& other) const {
    return pane == other.pane && id == other.id && isActive == other.isActive && isDead == other.isDead &&
           sameText(currentDirectory, other.currentDirectory) && sameText(currentCommand, other.currentCommand);
}

TmuxPaneTopology::TmuxPaneTopology(std::vector<TmuxPaneSnapshot> panes) : panes_(std::move(panes)) {
    // Windows "build" index 1, "build" without index and "app" index 0 come out as app 0, build
    // without index, build 1. Two panes with equal keys keep their incoming order.
    std::stable_sort(panes_.begin(), panes_.end(), [](const TmuxPaneSnapshot& a, const TmuxPaneSnapshot& b) {
        const std::string& windowA = a.pane.window().value();
        const std::string& windowB = b.pane.window().value();
        if (canonicalLess(windowA, windowB)) return true;
        if (canonicalLess(windowB, windowA)) return false;
        // The -1 stands for an absent index, which puts such a pane ahead of index 0 in the same
        // window.
        const std::int64_t indexA = a.pane.index() ? a.pane.index()->value() : -1;
        const std::int64_t indexB = b.pane.index() ? b.pane.index()->value() : -1;
        return indexA < indexB;
    });
}

Json TmuxPaneTopology::toJson() const { return listJson("panes", panes_); }

// The Unsorted tag picks the constructor that does not sort, so the sender's order survives.
TmuxPaneTopology TmuxPaneTopology::fromJson(const Json& json) {
    return TmuxPaneTopology(Unsorted{}, listFromJson<TmuxPaneSnapshot>(json, "TmuxPaneTopology", "panes"));
}

Json TmuxPaneOutput::toJson() const {
    Json json = Json::object();
    json["pane"] = pane.toJson();
    json["lines"] = lines;
    json["wasTruncated"] = wasTruncated;
    return json;
}

TmuxPaneOutput TmuxPaneOutput::fromJson(const Json& json) {
    requireObject(json, "TmuxPaneOutput");
    TmuxPane pane = TmuxPane::fromJson(requireKey(json, "pane"));
    const Json& array = requireArray(json, "lines");
    // The count is checked before the strings are copied out, so an oversized array is turned down
    // early. 200 lines pass, 201 fail.
    if (array.size() > kPaneOutputMaximumLines) throw JsonDecodeError(kPaneOutputBoundMessage);
    std::vector<std::string> lines = requireStringArray(json, "lines");
    // Only the bytes of the lines count, not the line feeds between them. A sum of exactly 65536
    // passes, 65537 fails.
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size();
    if (bytes > kPaneOutputMaximumBytes) throw JsonDecodeError(kPaneOutputBoundMessage);
    // The flag is optional in the JSON and reads as false when it is absent.
    const bool wasTruncated = optionalBool(json, "wasTruncated").value_or(false);
    return TmuxPaneOutput{std::move(pane), std::move(lines), wasTruncated};
}

bool TmuxPaneOutput::operator==(const TmuxPaneOutput& other) const {
    return pane == other.pane && sameLines(lines, other.lines) && wasTruncated == other.wasTruncated;
}

// Each factory sets the kind together with its matching value. toJson relies on that pairing,
// because it dereferences the optional chosen by the kind without testing it.
TmuxObservation TmuxObservation::paneTopology(TmuxPaneTopology topology) {
    TmuxObservation observation(Kind::paneTopology);
    observation.topology_ = std::move(topology);
    return observation;
}

TmuxObservation TmuxObservation::paneOutput(TmuxPaneOutput output) {
    TmuxObservation observation(Kind::paneOutput);
    observation.output_ = std::move(output);
    return observation;
}

Json TmuxObservation::toJson() const {
    Json payload = Json::object();
    if (kind_ == Kind::paneTopology) {
        payload["_0"] = topology_->toJson();
        return encodeOneKey("paneTopology", std::move(payload));
    }
    // With two kinds, anything that is not a topology is an output. A third kind would need its
    // own branch here and in fromJson.
    payload["_0"] = output_->toJson();
    return encodeOneKey("paneOutput", std::move(payload));
}

TmuxObservation TmuxObservation::fromJson(const Json& json) {
    const OneKeyCase found = decodeOneKey(json, {"paneTopology", "paneOutput"});
    const Json& value = requireKey(*found.payload, "_0");
    if (found.name == "paneTopology") return paneTopology(TmuxPaneTopology::fromJson(value));
    // Reached for the second of the two names handed to decodeOneKey, so that list and these
    // branches must change together.
    return paneOutput(TmuxPaneOutput::fromJson(value));
}

Json TmuxSessionSnapshot::toJson() const {
    Json json = Json::object();
    json["session"] = session.toJson();
    json["windows"] = windows;
    json["attached"] = attached;
    return json;
}

TmuxSessionSnapshot TmuxSessionSnapshot::fromJson(const Json& json) {
    requireObject(json, "TmuxSessionSnapshot");
    TmuxSessionID session = TmuxSessionID::fromJson(requireKey(json, "session"));
    const std::int64_t windows = requireInt64(json, "windows");
    const bool attached = requireBool(json, "attached");
    return TmuxSessionSnapshot{std::move(session), windows, attached};
}

// Sessions whose names compare as equal keep the order in which they were given.
TmuxTopology::TmuxTopology(std::vector<TmuxSessionSnapshot> sessions) : sessions_(std::move(sessions)) {
    std::stable_sort(sessions_.begin(), sessions_.end(), [](const TmuxSessionSnapshot& a, const TmuxSessionSnapshot& b) {
        return canonicalLess(a.session.value(), b.session.value());
    });
}

Json TmuxTopology::toJson() const { return listJson("sessions", sessions_); }

TmuxTopology TmuxTopology::fromJson(const Json& json) {
    return TmuxTopology(Unsorted{}, listFromJson<TmuxSessionSnapshot>(json, "TmuxTopology", "sessions"));
}

}  // namespace harbinode
