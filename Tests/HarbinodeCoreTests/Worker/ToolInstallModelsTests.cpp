/*
 * Checks the plan that describes a tool installation before it runs: its scope names, its approval
 * default and its JSON form. A plan built in code takes its explanation from the scope, and its
 * approval too unless the caller gives one. A plan read from JSON keeps the stored values and
 * derives nothing again. The two texts below serve both the table of cases and the expected JSON.
 */
#include "HarbinodeCore/Worker/ToolInstallModels.hpp"

#include <gtest/gtest.h>

namespace harbinode {
namespace {

// Compared word for word with what the plan produces, so a change of wording has to be made in
// both places.
constexpr const char* kUserLocalText = "Installs only for this Harbinode user; no sudo or system files.";
constexpr const char* kSystemText = "Installs for all users and may require an administrator password.";

TEST(ToolInstallScope, RawValuesAreExact) {
    EXPECT_EQ(rawValue(ToolInstallScope::userLocal), "user-local");
    EXPECT_EQ(rawValue(ToolInstallScope::system), "system");
    EXPECT_EQ(toolInstallScopeFromRaw("user-local"), ToolInstallScope::userLocal);
    EXPECT_EQ(toolInstallScopeFromRaw("system"), ToolInstallScope::system);
    // Case variants, the enumerator's spelling and a leading blank are all refused; nothing is
    // trimmed or folded before the lookup.
    for (const char* other : {"User-Local", "USER-LOCAL", "userLocal", "System", " system", ""}) {
        EXPECT_FALSE(toolInstallScopeFromRaw(other)) << other;
        EXPECT_THROW(toolInstallScopeFromJson(Json(other)), JsonDecodeError) << other;
    }
}

TEST(ToolInstallPlan, ApprovalDefaultsToTheScope) {
    // An empty given leaves the decision to the scope; true or false overrides it.
    struct Case {
        ToolInstallScope scope;
        std::optional<bool> given;
        bool expected;
        const char* explanation;
    };
    // The first two rows show the defaults: no approval for userLocal, approval for system. The
    // last two reverse them, and the explanation still follows the scope alone.
    const std::vector<Case> cases = {
        {ToolInstallScope::userLocal, std::nullopt, false, kUserLocalText},
        {ToolInstallScope::system, std::nullopt, true, kSystemText},
        {ToolInstallScope::system, false, false, kSystemText},
        {ToolInstallScope::userLocal, true, true, kUserLocalText},
    };
    for (const auto& c : cases) {
        const ToolInstallPlan plan("ripgrep", "ripgrep", c.scope, "~/.local/bin", "https://example.invalid/rg", c.given);
        EXPECT_EQ(plan.requiresOwnerApproval(), c.expected) << rawValue(c.scope);
        EXPECT_EQ(plan.explanation(), c.explanation);
    }
    // Nothing is validated.
    const ToolInstallPlan empty("", "", ToolInstallScope::userLocal, "", "");
    EXPECT_EQ(empty.toolID(), "");
}

TEST(ToolInstallPlan, JsonWritesAllSevenKeysAndReadsThemAsWritten) {
    const ToolInstallPlan plan("rg", "ripgrep", ToolInstallScope::system, "/usr/local/bin", "brew");
    const Json json = plan.toJson();
    // The explanation is spliced in from kSystemText, and approval is true because system was
    // chosen without an explicit value.
    EXPECT_EQ(writeJson(json),
              R"({"toolID":"rg","displayName":"ripgrep","scope":"system","destination":"\/usr\/local\/bin",)"
              R"("source":"brew","requiresOwnerApproval":true,"explanation":")" +
                  std::string(kSystemText) + R"("})");
    EXPECT_EQ(ToolInstallPlan::fromJson(parseJson(writeJson(json))), plan);

    // The edited plan contradicts its scope: system with approval off and a foreign explanation.
    // Reading must return both as stored, and the extra key is ignored.
    auto edited = json;
    edited["explanation"] = "Something else.";
    edited["requiresOwnerApproval"] = false;
    edited["unknown"] = 1;
    const auto read = ToolInstallPlan::fromJson(edited);
    EXPECT_EQ(read.explanation(), "Something else.");
    EXPECT_FALSE(read.requiresOwnerApproval());

    // Each key is removed from a fresh copy, so each failure belongs to one key. Even the two
    // values a constructor could derive are required here.
    for (const char* key : {"toolID", "displayName", "scope", "destination", "source", "requiresOwnerApproval",
                            "explanation"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_THROW(ToolInstallPlan::fromJson(missing), JsonDecodeError) << key;
    }
    auto wrongCase = json;
    wrongCase["scope"] = "User-local";
    EXPECT_THROW(ToolInstallPlan::fromJson(wrongCase), JsonDecodeError);
    auto wrongType = json;
    // A string is not converted to a boolean.
    wrongType["requiresOwnerApproval"] = "yes";
    EXPECT_THROW(ToolInstallPlan::fromJson(wrongType), JsonDecodeError);
}

}  // namespace
}  // namespace harbinode
