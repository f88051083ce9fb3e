/*
 * Checks how JSON is written, parsed, read by key and wrapped in one-key objects. The writer tests
 * compare exact bytes, because key order, spacing and slash escaping are all chosen by options.
 * The parser tests cover what is refused and how deep nesting may go. The reading helpers then
 * work on parsed objects, and their failures surface as JsonDecodeError, with the offending key in
 * the message where the require helpers are checked for it.
 */
#include "HarbinodePlatform/Values/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace harbinode {
namespace {

// Builds the value the option tests share. Both key levels are out of order, so sorting only the
// outer level would be noticed; the slash shows the escaping, and the empty object and array show
// that pretty printing keeps them on one line.
Json sample() {
    // Insertion order b, a, e, f; a nested object whose keys are out of order too.
    Json value = Json::object();
    value["b"] = 1;
    value["a"] = Json::object();
    value["a"]["z"] = "x/y";
    value["a"]["c"] = Json::array({1, 2});
    value["e"] = Json::object();
    value["f"] = Json::array();
    return value;
}

// The braces in the tables fill the options in the order pretty, sortKeys, escapeSlash.
struct WriterCase {
    JsonWriteOptions options;
    const char* expected;
};

TEST(JsonWriter, EveryOptionCombinationGivesExactBytes) {
    // All eight combinations of the three switches. The pretty form indents by two spaces, puts a
    // space on both sides of the colon, gives each array element its own line and ends without a
    // line break.
    const WriterCase cases[] = {
        {{false, false, true}, R"({"b":1,"a":{"z":"x\/y","c":[1,2]},"e":{},"f":[]})"},
        {{false, false, false}, R"({"b":1,"a":{"z":"x/y","c":[1,2]},"e":{},"f":[]})"},
        {{false, true, true}, R"({"a":{"c":[1,2],"z":"x\/y"},"b":1,"e":{},"f":[]})"},
        {{false, true, false}, R"({"a":{"c":[1,2],"z":"x/y"},"b":1,"e":{},"f":[]})"},
        {{true, false, true},
         "{\n  \"b\" : 1,\n  \"a\" : {\n    \"z\" : \"x\\/y\",\n    \"c\" : [\n      1,\n      2\n    ]\n  },\n"
         "  \"e\" : {},\n  \"f\" : []\n}"},
        {{true, false, false},
         "{\n  \"b\" : 1,\n  \"a\" : {\n    \"z\" : \"x/y\",\n    \"c\" : [\n      1,\n      2\n    ]\n  },\n"
         "  \"e\" : {},\n  \"f\" : []\n}"},
        {{true, true, true},
         "{\n  \"a\" : {\n    \"c\" : [\n      1,\n      2\n    ],\n    \"z\" : \"x\\/y\"\n  },\n  \"b\" : 1,\n"
         "  \"e\" : {},\n  \"f\" : []\n}"},
        {{true, true, false},
         "{\n  \"a\" : {\n    \"c\" : [\n      1,\n      2\n    ],\n    \"z\" : \"x/y\"\n  },\n  \"b\" : 1,\n"
         "  \"e\" : {},\n  \"f\" : []\n}"},
    };
    for (const auto& c : cases) {
        // The trace names the switches, since the failing bytes alone do not say which row
        // produced them.
        SCOPED_TRACE(::testing::Message() << "pretty=" << c.options.pretty << " sorted=" << c.options.sortKeys
                                        << " escapeSlash=" << c.options.escapeSlash);
        EXPECT_EQ(writeJson(sample(), c.options), c.expected);
    }
}

// Pins each named form to its switches, so that changing a constant fails here: the canonical
// forms are compact and sorted and differ only in the slash, kWireDefault keeps insertion order,
// and kStoredFile turns all three on.
TEST(JsonWriter, NamedFormsMatchTheirOptions) {
    EXPECT_EQ(writeJson(sample(), kCanonicalEscaped), R"({"a":{"c":[1,2],"z":"x\/y"},"b":1,"e":{},"f":[]})");
    EXPECT_EQ(writeJson(sample(), kCanonicalRaw), R"({"a":{"c":[1,2],"z":"x/y"},"b":1,"e":{},"f":[]})");
    EXPECT_EQ(writeJson(sample(), kWireDefault), R"({"b":1,"a":{"z":"x\/y","c":[1,2]},"e":{},"f":[]})");
    EXPECT_EQ(writeJson(sample(), kStoredFile), writeJson(sample(), {true, true, true}));
}

// Order is by raw byte with no locale or case folding: the empty key, then B (0x42), _ (0x5F), a
// (0x61) and 0xC3. Objects inside an array are sorted as well, while the array's own elements keep
// their places.
TEST(JsonWriter, SortsKeysByBytesInsideArraysToo) {
    Json inner = Json::object();
    inner["\xC3\xA9"] = 1;  // é sorts after every ASCII key
    inner["a"] = 2;
    inner["_"] = 3;
    inner["B"] = 4;
    inner[""] = 5;
    Json value = Json::array({inner, "/"});
    EXPECT_EQ(writeJson(value, {false, true, false}), "[{\"\":5,\"B\":4,\"_\":3,\"a\":2,\"\xC3\xA9\":1},\"/\"]");
    EXPECT_EQ(writeJson(value, {false, false, false}), "[{\"\xC3\xA9\":1,\"a\":2,\"_\":3,\"B\":4,\"\":5},\"/\"]");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
    // The NUL is appended separately because a string built from a literal alone stops at the
    // first NUL. DEL and non-ASCII characters are expected to pass through unescaped.
    const std::string text = std::string("\x01\x1f\"\\\b\f\n\r\t\x7f \xC3\xA9 \xF0\x9F\x98\x80") + std::string(1, '\0');
    EXPECT_EQ(writeJson(Json(text)),
              "\"\\u0001\\u001f\\\"\\\\\\b\\f\\n\\r\\t\x7f \xC3\xA9 \xF0\x9F\x98\x80\\u0000\"");
    // Keys get the same escaping; lower-case hex.
    Json object = Json::object();
    object["\x1b/"] = true;
    // No options are given, and the slash still comes out escaped, as it does with kWireDefault.
    EXPECT_EQ(writeJson(object), "{\"\\u001b\\/\":true}");
}

TEST(JsonWriter, WritesInvalidUtf8WithoutFailing) {
    // The writer copies the bad byte, where nlohmann's own dump throws by default. The result
    // cannot be read back, as parseJson refuses invalid UTF-8 in a string. The literal is split
    // because the hex escape would otherwise take in the "b".
    EXPECT_EQ(writeJson(Json(std::string("a\xFF" "b"))), "\"a\xFF" "b\"");
}

TEST(JsonWriter, WritesNumbersInFixedShortestForm) {
    // The text must be the shortest that reads back to the same double, yet never use an exponent,
    // so 1e21 is written with all its digits.
    const std::pair<double, const char*> doubles[] = {
        {794000000.0, "794000000"},
        {794000000.5, "794000000.5"},
        {787654321.987, "787654321.987"},
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {-1.5, "-1.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {5e-324, nullptr},  // checked below: fixed, no exponent, round trips
    };
    for (const auto& [d, expected] : doubles) {
        const std::string written = writeJson(Json(d));
        EXPECT_EQ(written.find_first_of("eE"), std::string::npos) << written;
        // Zero and minus zero compare equal, so this line cannot see a lost sign; the exact text
        // "-0" does.
        EXPECT_EQ(std::strtod(written.c_str(), nullptr), d) << written;
        if (expected != nullptr) {
            EXPECT_EQ(written, expected);
        }
    }
    // JSON has no spelling for NaN or infinity, so they become null and the number is lost on
    // reading back.
    EXPECT_EQ(writeJson(Json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(writeJson(Json(std::numeric_limits<double>::infinity())), "null");
    // Both integer limits must be written from their integer types, since a double is exact only
    // up to 2^53 and would change the last digits.
    EXPECT_EQ(writeJson(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(writeJson(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(writeJson(Json::array({true, false, nullptr})), "[true,false,null]");
}

TEST(JsonParser, ParsesAndKeepsInsertionOrder) {
    // White space around the document is allowed. The escapes are resolved on reading, so the
    // writer below puts out a bare slash and the two bytes of U+00E9.
    const Json value = parseJson(" {\"z\":1,\"a\":[1.5,\"\\/x\\u00e9\"],\"m\":null} \n\t");
    EXPECT_EQ(writeJson(value, {false, false, false}), "{\"z\":1,\"a\":[1.5,\"/x\xC3\xA9\"],\"m\":null}");
}

TEST(JsonParser, RefusesBadDocuments) {
    // The rows with a NUL state their length, or the string would end before it. An accepted NUL
    // would let whatever follows it go unnoticed.
    const std::string bad[] = {
        "",
        "{",
        "{} x",
        "{}{}",
        "[1,]",
        "{'a':1}",
        "\"a\xFF\"",            // invalid UTF-8 inside a string
        "\"\xED\xA0\x80\"",     // encoded surrogate
        "\"\\ud800\"",          // lone surrogate escape
        "nul",
        std::string("[1]\0", 4),  // nlohmann's lexer would take NUL for the end
        std::string("[1]\0x", 5),
        std::string("\"a\0\"", 4),
    };
    // The type matters as much as the refusal: callers catch JsonDecodeError, so an exception of
    // the JSON library's own must not escape.
    for (const auto& text : bad) EXPECT_THROW(parseJson(text), JsonDecodeError) << text;
}

TEST(JsonParser, LimitsNestingDepth) {
    // Builds depth opening brackets and then as many closing ones, so nested(2) is "[[]]".
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const Json deepest = parseJson(nested(512));
    EXPECT_EQ(writeJson(deepest), nested(512));
    // 512 levels are accepted and 513 refused. A fixed limit keeps the stack use of recursive code
    // bounded, including code that later walks or destroys the value.
    EXPECT_THROW(parseJson(nested(513)), JsonDecodeError);
    // This has to end in an exception, not in a crash from 200000 nested levels.
    EXPECT_THROW(parseJson(std::string(200000, '{')), JsonDecodeError);
    // Brackets inside strings do not count.
    EXPECT_NO_THROW(parseJson("[\"" + std::string(1000, '[') + "\\\"{\"]"));
}

TEST(JsonReading, RequireHelpersCheckTypesAndNameTheKey) {
    // "u" is the largest int64 and "big" is one more, which fits only an unsigned integer. "f" is
    // written as 1.0, so it arrives as a float.
    const Json object = parseJson(
        R"({"s":"text","b":true,"i":-42,"u":9223372036854775807,"big":9223372036854775808,"f":1.0,"g":2.5,)"
        R"("arr":[1],"n":null,"o":{}})");
    EXPECT_EQ(requireString(object, "s"), "text");
    EXPECT_TRUE(requireBool(object, "b"));
    EXPECT_EQ(requireInt64(object, "i"), -42);
    EXPECT_EQ(requireInt64(object, "u"), std::numeric_limits<std::int64_t>::max());
    // An integer is accepted where a double is wanted, but not the other way round.
    EXPECT_EQ(requireDouble(object, "i"), -42.0);
    EXPECT_EQ(requireDouble(object, "g"), 2.5);
    EXPECT_EQ(requireArray(object, "arr").size(), 1u);
    EXPECT_NO_THROW(requireObject(requireKey(object, "o"), "o"));

    // Runs one read that must throw and looks for the key in quotes in the message. Without the
    // quotes a short key such as "i" would match almost any text.
    auto expectFailureNaming = [](auto&& read, const std::string& key) {
        try {
            read();
            ADD_FAILURE() << "no error for " << key;
        } catch (const JsonDecodeError& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + key + "\""), std::string::npos) << e.what();
        }
    };
    expectFailureNaming([&] { requireString(object, "missing"); }, "missing");
    expectFailureNaming([&] { requireString(object, "i"); }, "i");
    expectFailureNaming([&] { requireBool(object, "s"); }, "s");
    expectFailureNaming([&] { requireInt64(object, "f"); }, "f");      // a float, even an integral one
    expectFailureNaming([&] { requireInt64(object, "big"); }, "big");  // beyond int64
    expectFailureNaming([&] { requireInt64(object, "s"); }, "s");
    expectFailureNaming([&] { requireDouble(object, "b"); }, "b");
    expectFailureNaming([&] { requireArray(object, "o"); }, "o");
    // For the require helpers null is a wrong type, while the optional helpers below treat it as
    // absent.
    expectFailureNaming([&] { requireString(object, "n"); }, "n");
    // Asking an array for a key is a decoding error as well, so callers need not check the type
    // first.
    EXPECT_THROW(requireKey(Json::array(), "k"), JsonDecodeError);
    EXPECT_THROW(requireObject(Json::array(), "thing"), JsonDecodeError);
}

TEST(JsonReading, OptionalHelpersTreatMissingAndNullAsAbsent) {
    const Json object = parseJson(R"({"s":"x","n":null,"i":7,"d":0.5,"b":false})");
    EXPECT_EQ(optionalString(object, "s"), "x");
    EXPECT_EQ(optionalString(object, "n"), std::nullopt);
    EXPECT_EQ(optionalString(object, "missing"), std::nullopt);
    EXPECT_EQ(optionalInt64(object, "i"), 7);
    EXPECT_EQ(optionalDouble(object, "d"), 0.5);
    // The optional holds false, which is not the same as being empty; a caller that tests only the
    // optional itself would take it for true.
    EXPECT_EQ(optionalBool(object, "b"), false);
    // optionalValue answers with a pointer, and a null member gives a null pointer instead of a
    // pointer to a JSON null.
    EXPECT_EQ(optionalValue(object, "n"), nullptr);
    EXPECT_NE(optionalValue(object, "i"), nullptr);
    // Only missing and null count as absent. A value of the wrong type throws, so damaged data is
    // not quietly dropped.
    EXPECT_THROW(optionalString(object, "i"), JsonDecodeError);
    EXPECT_THROW(optionalInt64(object, "d"), JsonDecodeError);
    EXPECT_THROW(optionalBool(object, "s"), JsonDecodeError);
    EXPECT_THROW(optionalDouble(object, "s"), JsonDecodeError);
}

TEST(JsonOneKey, DecodesExactlyOneKnownCase) {
    // Only these names are counted. An object with "other" and "system" has one known key and
    // decodes, while "tmux" with "files" has two and fails.
    const std::vector<std::string_view> cases = {"tmux", "system", "files"};
    struct Case {
        const char* json;
        const char* name;  // nullptr: fails with the one-key message
    };
    const Case table[] = {
        {R"({"tmux":{"session":"a"}})", "tmux"},
        {R"({"other":1,"system":{}})", "system"},  // unknown keys are not counted
        {R"({})", nullptr},
        {R"({"other":{}})", nullptr},
        {R"({"tmux":{},"files":{}})", nullptr},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.json);
        const Json value = parseJson(c.json);
        if (c.name != nullptr) {
            const OneKeyCase found = decodeOneKey(value, cases);
            EXPECT_EQ(found.name, c.name);
            // Stops here on a null pointer, which the next line would dereference.
            ASSERT_NE(found.payload, nullptr);
            EXPECT_TRUE(found.payload->is_object());
        } else {
            try {
                decodeOneKey(value, cases);
                ADD_FAILURE() << "decoded";
            } catch (const JsonDecodeError& e) {
                // The whole text is fixed, and it is the same for no known key and for too many.
                EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
            }
        }
    }
    // The single known key must hold an object, so a number or an array fails, and so does a value
    // that is not itself an object.
    EXPECT_THROW(decodeOneKey(parseJson(R"({"tmux":1})"), cases), JsonDecodeError);
    EXPECT_THROW(decodeOneKey(parseJson(R"({"tmux":[]})"), cases), JsonDecodeError);
    EXPECT_THROW(decodeOneKey(parseJson(R"("tmux")"), cases), JsonDecodeError);
}

TEST(JsonOneKey, EncodesWithEmptyObjectByDefault) {
    // A case without data still gets an empty object, because decodeOneKey refuses any other kind
    // of payload.
    EXPECT_EQ(writeJson(encodeOneKey("system")), R"({"system":{}})");
    Json payload = Json::object();
    payload["_0"] = "x";
    EXPECT_EQ(writeJson(encodeOneKey("plan", payload)), R"({"plan":{"_0":"x"}})");
}

}  // namespace
}  // namespace harbinode
