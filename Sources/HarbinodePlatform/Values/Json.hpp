#pragma once
// One JSON value model (nlohmann's, insertion-ordered) and one writer that owns the bytes.
// nlohmann's own dump cannot write "\/" or Foundation's number forms, so nothing calls dump().
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// Objects keep the order in which keys were inserted; "given order" is insertion order.
using Json = nlohmann::ordered_json;

}  // namespace harbinode

// Json.cpp instantiates the value type once; every other unit only links to it, which cuts its compile time
// and object size several times over.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace harbinode {

struct JsonWriteOptions {
    bool pretty = false;       // two-space indent, "key" : value, one key per line
    bool sortKeys = false;     // byte order of the keys, at every level
    bool escapeSlash = true;   // "/" written as "\/"
};

// Common forms, named so callers say which one they mean.
inline constexpr JsonWriteOptions kCanonicalEscaped{false, true, true};   // approvals, request digests
inline constexpr JsonWriteOptions kCanonicalRaw{false, true, false};      // receipts
inline constexpr JsonWriteOptions kStoredFile{true, true, true};          // record store, transfer ledger
inline constexpr JsonWriteOptions kWireDefault{false, false, true};       // envelopes, events

// Never fails. Strings are written as raw UTF-8 (repair happens where text enters the system).
// Doubles: shortest round-trip decimal in fixed notation, no exponent, no trailing ".0".
std::string writeJson(const Json& value, const JsonWriteOptions& options = {});

// Reading fails with this error (bad syntax, wrong type, missing key, rule broken on reading).
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one JSON document; trailing white space allowed, anything else after it fails.
// Nesting deeper than 512 arrays/objects fails too, so walking a parsed value cannot exhaust the stack.
Json parseJson(std::string_view text);

// --- Reading helpers: each throws JsonDecodeError naming the key. -----------------------
const Json& requireKey(const Json& object, std::string_view key);
const Json& requireObject(const Json& value, std::string_view what);
std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::int64_t requireInt64(const Json& object, std::string_view key);  // integral numbers only
double requireDouble(const Json& object, std::string_view key);       // any number
const Json& requireArray(const Json& object, std::string_view key);
std::vector<std::string> requireStringArray(const Json& object, std::string_view key);
// Absent when the key is missing or null; present but wrong type throws.
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
const Json* optionalValue(const Json& object, std::string_view key);  // nullptr when missing or null

// UUIDs are text in either case; bytes are strict base64.
Uuid requireUuid(const Json& object, std::string_view key);
std::optional<Uuid> optionalUuid(const Json& object, std::string_view key);
Bytes requireBase64(const Json& object, std::string_view key);

std::string stringValue(const Json& value, std::string_view what);
std::int64_t int64Value(const Json& value, std::string_view what);
double doubleValue(const Json& value, std::string_view what);

// --- Enumerations with payloads: an object with exactly one key naming a case. -------------
inline constexpr const char* kOneKeyMessage = "Invalid number of keys found, expected one.";

struct OneKeyCase {
    std::string name;     // the case key found
    const Json* payload;  // its value, checked to be an object
};
// Counts only keys listed in `cases`; none or several throw JsonDecodeError(kOneKeyMessage).
OneKeyCase decodeOneKey(const Json& value, const std::vector<std::string_view>& cases);
// {"<name>": payload}; payload defaults to an empty object (cases without payload).
Json encodeOneKey(std::string_view name, Json payload = Json::object());

}  // namespace harbinode
