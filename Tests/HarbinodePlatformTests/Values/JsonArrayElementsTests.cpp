// The elements of a stored array, found without parsing them: every array the parser reads splits into the texts
// of its elements, and what is not one array of elements is left to the parser whole.
#include "HarbinodePlatform/Values/Json.hpp"
#include "HarbinodePlatform/Values/JsonArrayElements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

using Elements = std::vector<std::string_view>;

TEST(JsonArrayElements, AnArraySplitsIntoItsElementsAndAnythingElseIsLeftToTheParser) {
    struct Case {
        std::string text;
        std::optional<Elements> elements;
    };
    const std::vector<Case> cases = {
        {"[]", Elements{}},
        {" \n[ \t]\r\n", Elements{}},
        {"[1]", Elements{"1"}},
        {"[\n  {\n    \"a\" : \"x\"\n  },\n  {\n    \"b\" : [1, {\"c\" : []}]\n  }\n]",
         Elements{"{\n    \"a\" : \"x\"\n  }", "{\n    \"b\" : [1, {\"c\" : []}]\n  }"}},
        // Brackets, braces, commas and escaped quotes inside strings are text.
        {R"(["a,]}", "b\"],[", "\\", {"k\"}":"]"}])",
         Elements{R"("a,]}")", R"("b\"],[")", R"("\\")", R"({"k\"}":"]"})"}},
        {"[true,false , null,-1.5e3,\"s\"]", Elements{"true", "false", "null", "-1.5e3", "\"s\""}},
        {"[[],{}]", Elements{"[]", "{}"}},
        // Not one array of elements: the parser reads these whole and says what is wrong (or reads them).
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[1][2]", std::nullopt},
        {"[{\"a\":1}", std::nullopt},
        {"[\"open]", std::nullopt},
        {"\xEF\xBB\xBF[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto elements = jsonArrayElements(c.text);
        EXPECT_EQ(elements, c.elements);
        if (!elements) continue;
        // Each element parses to what the whole array holds in its place.
        const Json whole = parseJson(c.text);
        ASSERT_EQ(whole.size(), elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) EXPECT_EQ(parseJson((*elements)[i]), whole[i]);
    }
}

}  // namespace
}  // namespace harbinode
