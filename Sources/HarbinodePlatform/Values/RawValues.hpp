#pragma once
// Enumerations written as fixed texts ("raw values"): one table per enumeration, and the one way a JSON
// string is read back into one.
#include "HarbinodePlatform/Values/Json.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harbinode {

template <class Enum>
class RawValueTable {
public:
    RawValueTable(std::initializer_list<std::pair<Enum, std::string_view>> entries) : entries_(entries) {}

    // The value's text; the first entry's for a value the table does not list.
    std::string_view raw(Enum value) const {
        for (const auto& [candidate, text] : entries_) {
            if (candidate == value) return text;
        }
        return entries_.front().second;
    }
    // Exact, case-sensitive.
    std::optional<Enum> find(std::string_view raw) const {
        for (const auto& [candidate, text] : entries_) {
            if (text == raw) return candidate;
        }
        return std::nullopt;
    }
    // Every value, in the table's order.
    std::vector<Enum> all() const {
        std::vector<Enum> values;
        for (const auto& entry : entries_) values.push_back(entry.first);
        return values;
    }

private:
    std::vector<std::pair<Enum, std::string_view>> entries_;
};

// "Cannot initialize <type> from invalid String value <raw>", as JsonDecodeError.
[[noreturn]] inline void throwInvalidRawValue(std::string_view typeName, std::string_view raw) {
    throw JsonDecodeError("Cannot initialize " + std::string(typeName) + " from invalid String value " +
                          std::string(raw));
}

// A JSON string (JsonDecodeError naming `context` otherwise) that `fromRaw` knows (throwInvalidRawValue
// otherwise).
template <class FromRaw>
auto decodeRawValue(const Json& value, std::string_view context, std::string_view typeName, FromRaw&& fromRaw) {
    const std::string raw = stringValue(value, context);
    if (auto found = fromRaw(raw)) return *found;
    throwInvalidRawValue(typeName, raw);
}

// The same for the string under `key` of an object (requireString's errors when it is missing or no string).
template <class FromRaw>
auto requireRawValue(const Json& object, std::string_view key, std::string_view typeName, FromRaw&& fromRaw) {
    const std::string raw = requireString(object, key);
    if (auto found = fromRaw(raw)) return *found;
    throwInvalidRawValue(typeName, raw);
}

}  // namespace harbinode
