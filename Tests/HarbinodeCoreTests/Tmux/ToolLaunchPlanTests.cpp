#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace harbinode {
namespace {

ToolLaunchPlan swiftTest() {
    return ToolLaunchPlan("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"}, {"test", "--package-path", "/tmp/p"},
                          AccessLevel::execute);
}

struct PlanFields {
    std::string toolID = "swift-test";
    std::string executable = "/usr/bin/swift";
    std::vector<std::string> searchPaths = {"/usr/bin", "/bin"};
    std::vector<std::string> arguments = {"test"};
    AccessLevel access = AccessLevel::execute;
};

bool builds(const PlanFields& fields) {
    try {
        ToolLaunchPlan(fields.toolID, fields.executable, fields.searchPaths, fields.arguments, fields.access);
        return true;
    } catch (const RemotePaneError& error) {
        EXPECT_EQ(error.kind(), RemotePaneError::Kind::invalidRequest);
        return false;
    }
}

TEST(ToolLaunchPlan, RendersTheSingleQuotedEnvLine) {
    EXPECT_EQ(swiftTest().renderedCommand(),
              "env 'PATH=/usr/bin:/bin' '/usr/bin/swift' 'test' '--package-path' '/tmp/p'");
    const ToolLaunchPlan bare("tmux", "/opt/my tools/tmux", {"/opt/my tools"}, {}, AccessLevel::administrator);
    EXPECT_EQ(bare.renderedCommand(), "env 'PATH=/opt/my tools' '/opt/my tools/tmux'");
}

TEST(ToolLaunchPlan, ValidationRules) {
    struct Case {
        std::string name;
        std::function<void(PlanFields&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"swift-test id", [](PlanFields&) {}, true},
        {"one-letter id", [](PlanFields& f) { f.toolID = "s"; }, false},
        {"two-letter id", [](PlanFields& f) { f.toolID = "s1"; }, true},
        {"upper-case id", [](PlanFields& f) { f.toolID = "Swift"; }, false},
        {"id starting with digit", [](PlanFields& f) { f.toolID = "1swift"; }, false},
        {"id with underscore", [](PlanFields& f) { f.toolID = "swift_test"; }, false},
        {"id with trailing line feed", [](PlanFields& f) { f.toolID = "swift\n"; }, false},
        {"relative executable", [](PlanFields& f) { f.executable = "usr/bin/swift"; }, false},
        {"executable of 400", [](PlanFields& f) { f.executable = "/" + std::string(399, 'a'); }, true},
        {"executable of 401", [](PlanFields& f) { f.executable = "/" + std::string(400, 'a'); }, false},
        {"executable of 400 accented characters",
         [](PlanFields& f) {
             f.executable = "/";
             for (int i = 0; i < 399; ++i) f.executable += "e\u0301";
         },
         true},
        {"executable with blank", [](PlanFields& f) { f.executable = "/opt/my tools/x"; }, true},
        {"executable with apostrophe", [](PlanFields& f) { f.executable = "/opt/it's"; }, false},
        {"executable with dollar", [](PlanFields& f) { f.executable = "/opt/$HOME"; }, false},
        {"executable with pipe", [](PlanFields& f) { f.executable = "/opt/a|b"; }, false},
        {"executable with line feed", [](PlanFields& f) { f.executable = "/opt/a\nb"; }, false},
        {"executable with tab", [](PlanFields& f) { f.executable = "/opt/a\tb"; }, false},
        {"executable with escape", [](PlanFields& f) { f.executable = "/opt/a\x1b[1m"; }, false},
        {"executable with DEL", [](PlanFields& f) { f.executable = "/opt/a\x7f"; }, false},
        {"empty search paths", [](PlanFields& f) { f.searchPaths.clear(); }, false},
        {"relative search path", [](PlanFields& f) { f.searchPaths.push_back("bin"); }, false},
        {"search path with apostrophe", [](PlanFields& f) { f.searchPaths = {"/a'b"}; }, false},
        {"search path with tab", [](PlanFields& f) { f.searchPaths = {"/a\tb"}; }, false},
        {"write access", [](PlanFields& f) { f.access = AccessLevel::write; }, false},
        {"read access", [](PlanFields& f) { f.access = AccessLevel::read; }, false},
        {"administrator access", [](PlanFields& f) { f.access = AccessLevel::administrator; }, true},
        {"24 arguments", [](PlanFields& f) { f.arguments.assign(24, "a"); }, true},
        {"25 arguments", [](PlanFields& f) { f.arguments.assign(25, "a"); }, false},
        {"no arguments", [](PlanFields& f) { f.arguments.clear(); }, true},
        {"empty argument", [](PlanFields& f) { f.arguments = {""}; }, false},
        {"argument of 200", [](PlanFields& f) { f.arguments = {std::string(200, 'a')}; }, true},
        {"argument of 201", [](PlanFields& f) { f.arguments = {std::string(201, 'a')}; }, false},
        {"argument of every allowed character",
         [](PlanFields& f) { f.arguments = {"AZaz09._:/=@+,-"}; }, true},
        {"argument with blank", [](PlanFields& f) { f.arguments = {"a b"}; }, false},
        {"argument with tilde", [](PlanFields& f) { f.arguments = {"~/x"}; }, false},
        {"argument with asterisk", [](PlanFields& f) { f.arguments = {"*.md"}; }, false},
        {"argument with dollar", [](PlanFields& f) { f.arguments = {"$x"}; }, false},
        {"argument with apostrophe", [](PlanFields& f) { f.arguments = {"it's"}; }, false},
        {"argument with tab", [](PlanFields& f) { f.arguments = {"a\tb"}; }, false},
    };
    for (const auto& testCase : cases) {
        PlanFields fields;
        testCase.change(fields);
        EXPECT_EQ(builds(fields), testCase.valid) << testCase.name;
    }
}

TEST(ToolLaunchPlan, ZeroArgumentsRenderThreeWords) {
    const ToolLaunchPlan plan("tmux", "/usr/bin/tmux", {"/usr/bin"}, {}, AccessLevel::execute);
    EXPECT_EQ(plan.renderedCommand(), "env 'PATH=/usr/bin' '/usr/bin/tmux'");
}

TEST(ToolLaunchPlan, JsonRoundTripAndRulesOnReading) {
    const ToolLaunchPlan plan = swiftTest();
    const Json json = plan.toJson();
    EXPECT_EQ(writeJson(json),
              R"({"toolID":"swift-test","executable":"\/usr\/bin\/swift","searchPaths":["\/usr\/bin","\/bin"],)"
              R"("arguments":["test","--package-path","\/tmp\/p"],"requestedAccess":"execute"})");
    EXPECT_EQ(ToolLaunchPlan::fromJson(json), plan);

    Json minimal = parseJson(R"({"toolID":"tmux","executable":"/usr/bin/tmux","searchPaths":["/usr/bin"],"arguments":[]})");
    EXPECT_EQ(ToolLaunchPlan::fromJson(minimal).requestedAccess(), AccessLevel::execute);
    minimal["requestedAccess"] = nullptr;
    EXPECT_EQ(ToolLaunchPlan::fromJson(minimal).requestedAccess(), AccessLevel::execute);
    minimal["unknown"] = 5;
    EXPECT_NO_THROW(ToolLaunchPlan::fromJson(minimal));

    Json write = minimal;
    write["requestedAccess"] = "write";
    EXPECT_THROW(ToolLaunchPlan::fromJson(write), RemotePaneError);
    Json noPaths = minimal;
    noPaths["searchPaths"] = Json::array();
    EXPECT_THROW(ToolLaunchPlan::fromJson(noPaths), RemotePaneError);
    Json controlCharacter = minimal;
    controlCharacter["executable"] = "/usr/bin/tmux\t";
    EXPECT_THROW(ToolLaunchPlan::fromJson(controlCharacter), RemotePaneError);

    // The reader's own errors pass through unchanged.
    Json unknownAccess = minimal;
    unknownAccess["requestedAccess"] = "Execute";
    EXPECT_THROW(ToolLaunchPlan::fromJson(unknownAccess), JsonDecodeError);
    Json missing = minimal;
    missing.erase("arguments");
    EXPECT_THROW(ToolLaunchPlan::fromJson(missing), JsonDecodeError);
    Json wrongType = minimal;
    wrongType["searchPaths"] = "/usr/bin";
    EXPECT_THROW(ToolLaunchPlan::fromJson(wrongType), JsonDecodeError);
}

TEST(ToolLaunchPlan, EqualityIsFieldByField) {
    EXPECT_EQ(swiftTest(), swiftTest());
    const ToolLaunchPlan reordered("swift-test", "/usr/bin/swift", {"/bin", "/usr/bin"},
                                   {"test", "--package-path", "/tmp/p"}, AccessLevel::execute);
    EXPECT_FALSE(reordered == swiftTest());
    const ToolLaunchPlan administrator("swift-test", "/usr/bin/swift", {"/usr/bin", "/bin"},
                                       {"test", "--package-path", "/tmp/p"}, AccessLevel::administrator);
    EXPECT_FALSE(administrator == swiftTest());
}

}  // namespace
}  // namespace harbinode
