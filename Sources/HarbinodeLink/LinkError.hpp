#pragma once
// The link module's input error: a rendezvous value that breaks its rule. Each place that refuses an input says
// which it was and what a valid one looks like; values still compare by case alone.
#include <stdexcept>
#include <string>

namespace harbinode {

class LinkError : public std::runtime_error {
public:
    enum class Kind { invalidInput };

    explicit LinkError(std::string description, Kind kind = Kind::invalidInput)
        : std::runtime_error(std::move(description)), kind_(kind) {}
    // The text of a refusal that does not say what was refused.
    static LinkError invalidInput() { return LinkError("A pairing code, pair id or relay host is not valid."); }
    static LinkError invalidInput(std::string description) { return LinkError(std::move(description)); }

    Kind kind() const noexcept { return kind_; }
    bool operator==(const LinkError& other) const noexcept { return kind_ == other.kind_; }

private:
    Kind kind_;
};

// The refusals, one text each.
inline constexpr const char* kInvalidPairingCode =
    "That is not a pairing code: type the eight letters and digits the other Mac shows (such as K7P2-QX9M).";
inline constexpr const char* kInvalidPairID =
    "The relay pair id is not valid: it is the 43 letters, digits, \"-\" and \"_\" that pairing wrote to relay-pair. "
    "Pair again if the file was changed.";
inline constexpr const char* kInvalidOwnNames =
    "This Mac's id, name or user name holds a control character; choose one without.";
inline constexpr const char* kInvalidCapabilityName =
    "A capability name is empty or holds a space or a control character; separate the names with commas only.";

// The relay host names itself, so the owner can find the setting that holds it.
std::string invalidRelayHostText(const std::string& host);

}  // namespace harbinode
