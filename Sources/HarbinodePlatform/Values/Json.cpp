/*
 * Writes and parses JSON, and reads typed values out of parsed documents. Output goes through the
 * recursive writeValue, which JsonArrayWriter also uses, so that an array built element by element
 * has the same text as one written whole. Input passes the NUL and nesting checks in parseJson
 * before the library parses it. The require and optional readers share one member lookup and a few
 * value converters, and report a wrong type, a missing key or a bad number as JsonDecodeError.
 */
#include "HarbinodePlatform/Values/Json.hpp"

#include "HarbinodePlatform/Values/JsonArrayWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// Explicit instantiation: the members of this class template are compiled here.
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace harbinode {

namespace {

// Bytes of 0x80 and above are copied unchanged, so UTF-8 text is neither escaped nor checked.
void writeString(std::string& out, const std::string& s, bool escapeSlash) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs that need no escape are copied whole: stores write megabytes of text through here.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !escapeSlash)) continue;
        // Copies the pending run up to this byte, then starts the next run after it, because the
        // switch writes the byte itself.
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Other control characters become a four-digit escape: byte 0x1f ends in 001f.
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    // When the last byte was escaped, run equals the size and this adds nothing.
    out.append(s, run, std::string::npos);
    out.push_back('"');
}

void writeDouble(std::string& out, double d) {
    // JSON has no form for NaN or infinity, so they become null and do not read back as numbers.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // Fixed notation keeps the shortest round-trip digits but never uses an exponent;
    // the largest double needs 309 integer digits, the smallest about 330 fraction digits.
    char buffer[400];
    // A whole value gets no decimal point: 5.0 is written as 5 and parses back as an integer,
    // which doubleValue accepts.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        out += "null";
        return;
    }
    out.append(buffer, result.ptr);
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The depth is that of the value itself: its children are indented one level further and its
// closing bracket lines up with depth. It serves only the pretty form, where {\"a\":[1]} puts
// \"a\" after two spaces and 1 after four.
void writeValue(std::string& out, const Json& value, const JsonWriteOptions& options, int depth) {
    switch (value.type()) {
    case Json::value_t::null:
    // Neither of the next two kinds has a JSON text, so both are written as null to keep the
    // output valid.
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        writeDouble(out, value.get<double>());
        return;
    case Json::value_t::string:
        writeString(out, value.get_ref<const std::string&>(), options.escapeSlash);
        return;
    case Json::value_t::array: {
        // Empty containers stay on one line, even in pretty output.
        if (value.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first) out.push_back(',');
            first = false;
            if (options.pretty) newline(out, depth + 1);
            writeValue(out, element, options, depth + 1);
        }
        if (options.pretty) newline(out, depth);
        out.push_back(']');
        return;
    }
    case Json::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Sorting pointers avoids copying the members and leaves the value's own order as it was.
        // They stay valid because the value is not changed during the write.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (options.sortKeys) {
            // std::string compares as unsigned bytes, which is the byte order wanted here.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) out.push_back(',');
            first = false;
            if (options.pretty) newline(out, depth + 1);
            writeString(out, *key, options.escapeSlash);
            out += options.pretty ? " : " : ":";
            writeValue(out, *member, options, depth + 1);
        }
        if (options.pretty) newline(out, depth);
        out.push_back('}');
        return;
    }
    }
    out += "null";
}

std::string quoted(std::string_view key) {
    std::string s = "\"";
    s.append(key);
    s += "\"";
    return s;
}

const char* typeName(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unknown value";
    }
}

// Names the type that was found but not its value, so document contents stay out of the message.
[[noreturn]] void typeMismatch(std::string_view what, const char* expected, const Json& found) {
    throw JsonDecodeError("Expected " + std::string(expected) + " for " + quoted(what) + " but found " +
                          typeName(found) + ".");
}

std::optional<std::int64_t> asInt64(const Json& value) {
    // The library's integer test is also true for unsigned values, so those are excluded here and
    // get their range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more gives no result. Floating-point numbers give
        // none either, even 1.0.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Returns null for a missing key but throws when the value is not an object. The pointer leads
// into the object, so it must not outlive it or be used after the object changes.
const Json* findMember(const Json& object, std::string_view key) {
    if (!object.is_object()) throw JsonDecodeError("Expected an object holding " + quoted(key) + ".");
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

// Nesting deeper than this is refused before parsing, as Foundation's reader does, so no later
// recursive walk over a parsed value (the writer, fromJson readers) can run out of stack.
constexpr int kMaxNesting = 512;

// Counts brackets outside strings, without building anything or recursing. It does not check that
// they match: a stray closing bracket takes depth below zero, and the parser then rejects the text
// at that point.
bool nestsTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Depth 512 passes; the bracket that would open level 513 is refused.
            if (++depth > kMaxNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string writeJson(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    writeValue(out, value, options, 0);
    return out;
}

// The opening bracket is in the text from the start, so empty_ has to record whether a comma is
// due.
JsonArrayWriter::JsonArrayWriter(const JsonWriteOptions& options) : options_(options), text_("[") {}

// Writes at depth 1, the depth writeValue gives to the elements of a top-level array.
void JsonArrayWriter::append(const Json& element) {
    if (!empty_) text_.push_back(',');
    empty_ = false;
    if (options_.pretty) newline(text_, 1);
    writeValue(text_, element, options_, 1);
}

// Changes nothing in the writer, so an element can be encoded ahead and added later with
// appendEncoded, giving the same text as append.
std::string JsonArrayWriter::encodeElement(const Json& element) const {
    std::string text;
    writeValue(text, element, options_, 1);
    return text;
}

void JsonArrayWriter::reserve(std::size_t elementBytes, std::size_t elementCount) {
    // Each element brings a comma and, pretty, a line break and two spaces; then "\n]".
    text_.reserve(text_.size() + elementBytes + elementCount * (options_.pretty ? 4 : 1) + 2);
}

std::size_t JsonArrayWriter::arrayBytes(const JsonWriteOptions& options, std::size_t elementBytes,
                                        std::size_t elementCount) {
    // An empty array has no line break even in pretty form, as finish and writeValue write it.
    if (elementCount == 0) return 2;  // "[]"
    // "[", the elements and the commas between them; pretty, a line break and two spaces before each and a line
    // break before the closing "]".
    return 1 + elementBytes + (elementCount - 1) + (options.pretty ? elementCount * 3 + 1 : 0) + 1;
}

// The element is trusted to be complete JSON written at depth 1 with the same options, as
// encodeElement makes it; nothing is checked here.
void JsonArrayWriter::appendEncoded(std::string_view element) {
    if (!empty_) text_.push_back(',');
    empty_ = false;
    if (options_.pretty) newline(text_, 1);
    text_.append(element);
}

// Closes the array and hands over the text, then sets the writer back to its starting state for
// another array.
std::string JsonArrayWriter::finish() {
    if (empty_) return "[]";
    if (options_.pretty) newline(text_, 0);
    text_.push_back(']');
    std::string text = std::move(text_);
    // A moved-from string has no specified content, so the opening bracket is set again
    // explicitly.
    text_ = "[";
    empty_ = true;
    return text;
}

Json parseJson(std::string_view text) {
    // nlohmann's lexer reads a NUL byte as the end of input; valid JSON never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) throw JsonDecodeError("The data is not valid JSON: a NUL byte.");
    // Must come before the parse, as it keeps deeply nested input from being built at all.
    if (nestsTooDeeply(text)) throw JsonDecodeError("The data is not valid JSON: too many nested arrays or objects.");
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // Callers then have one error type to catch, for bad syntax as well as for wrong contents.
        throw JsonDecodeError(std::string("The data is not valid JSON: ") + e.what());
    }
}

// A member that is null counts as present here; the typed readers then reject it as a wrong type.
// The reference is into the object and lasts no longer than it.
const Json& requireKey(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    if (member == nullptr) throw JsonDecodeError("No value for key " + quoted(key) + ".");
    return *member;
}

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) typeMismatch(what, "an object", value);
    return value;
}

std::string requireString(const Json& object, std::string_view key) {
    return stringValue(requireKey(object, key), key);
}

bool requireBool(const Json& object, std::string_view key) {
    const Json& value = requireKey(object, key);
    // Numbers such as 0 and 1 are not taken as booleans.
    if (!value.is_boolean()) typeMismatch(key, "a boolean", value);
    return value.get<bool>();
}

std::int64_t requireInt64(const Json& object, std::string_view key) {
    return int64Value(requireKey(object, key), key);
}

double requireDouble(const Json& object, std::string_view key) {
    return doubleValue(requireKey(object, key), key);
}

const Json& requireArray(const Json& object, std::string_view key) {
    const Json& value = requireKey(object, key);
    if (!value.is_array()) typeMismatch(key, "an array", value);
    return value;
}

// Treats a missing key and an explicit null alike. The optional readers start here, so only these
// two cases give an absent result, while a wrong type throws.
const Json* optionalValue(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) return nullptr;
    return member;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    return stringValue(*value, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    // Tested after null has been ruled out, so the message never reports null as the type found.
    if (!value->is_boolean()) typeMismatch(key, "a boolean", *value);
    return value->get<bool>();
}

std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    return int64Value(*value, key);
}

std::optional<double> optionalDouble(const Json& object, std::string_view key) {
    const Json* value = optionalValue(object, key);
    if (value == nullptr) return std::nullopt;
    return doubleValue(*value, key);
}

std::string stringValue(const Json& value, std::string_view what) {
    if (!value.is_string()) typeMismatch(what, "a string", value);
    return value.get<std::string>();
}

std::int64_t int64Value(const Json& value, std::string_view what) {
    // Separates a value that is no number at all from a number that is fractional or too large,
    // which gets its own message below.
    if (!value.is_number()) typeMismatch(what, "an integer", value);
    auto result = asInt64(value);
    if (!result)
        throw JsonDecodeError("The number for " + quoted(what) + " is not an integer that fits in 64 bits.");
    return *result;
}

double doubleValue(const Json& value, std::string_view what) {
    if (!value.is_number()) typeMismatch(what, "a number", value);
    // Integers are accepted and converted; beyond 2^53 the nearest double may differ from the
    // number written.
    return value.get<double>();
}

// Reads an enumeration stored as an object whose single recognised key names the case. Keys not in
// the list are ignored, so with cases a and b, {\"a\":{},\"x\":1} gives a.
OneKeyCase decodeOneKey(const Json& value, const std::vector<std::string_view>& cases) {
    if (!value.is_object()) typeMismatch("enumeration", "an object", value);
    OneKeyCase found{{}, nullptr};
    std::size_t count = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (std::find(cases.begin(), cases.end(), std::string_view(it.key())) == cases.end()) continue;
        ++count;
        found.name = it.key();
        // Points into the given value, so the result must not outlive it.
        found.payload = &it.value();
    }
    // Fails when no listed key is present and also when several are, as the case would then be
    // ambiguous. Past this test the payload pointer is not null.
    if (count != 1) throw JsonDecodeError(kOneKeyMessage);
    if (!found.payload->is_object()) typeMismatch(found.name, "an object", *found.payload);
    return found;
}

// Builds the form that decodeOneKey reads; the payload has to be an object for that reader to
// accept it.
Json encodeOneKey(std::string_view name, Json payload) {
    Json object = Json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

Uuid requireUuid(const Json& object, std::string_view key) {
    const std::string text = requireString(object, key);
    if (auto uuid = Uuid::parse(text)) return *uuid;
    throw JsonDecodeError("Attempted to decode UUID from invalid UUID string for key \"" + std::string(key) + "\".");
}

std::optional<Uuid> optionalUuid(const Json& object, std::string_view key) {
    // Only a missing or null member is absent; text that is not a UUID throws in requireUuid.
    if (optionalValue(object, key) == nullptr) return std::nullopt;
    return requireUuid(object, key);
}

Bytes requireBase64(const Json& object, std::string_view key) {
    // An empty string is valid and gives no bytes, so callers that need a certain length have to
    // check it.
    if (auto bytes = base64Decode(requireString(object, key))) return *bytes;
    throw JsonDecodeError("Invalid base64 data under \"" + std::string(key) + "\".");
}

std::vector<std::string> requireStringArray(const Json& object, std::string_view key) {
    const Json& array = requireArray(object, key);
    std::vector<std::string> values;
    values.reserve(array.size());
    // One element that is not a string fails the whole read; the error names the array's key, not
    // the element's position.
    for (const Json& element : array) values.push_back(stringValue(element, key));
    return values;
}

}  // namespace harbinode
