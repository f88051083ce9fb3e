/*
 * Checks which repository addresses an install request accepts, how a plan derives its steps and
 * state from that request, and how both are stored as JSON. The address is checked while the
 * request is constructed, so a refused one never reaches a plan. Building a plan from a request
 * computes the steps and state, whereas reading one from JSON takes them as stored. Two error
 * types are kept apart: AppInstallError for a refused address and JsonDecodeError for a malformed
 * document.
 */
#include "HarbinodeCore/Fleet/AppInstallModels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinode {
namespace {

// The constructor can throw, so calling this helper with a refused address is itself the tested
// action. The default leaves approval off, which yields a plan that still needs it.
GitHubAppInstallRequest request(std::string repository = "https://github.com/owner/app",
                                AppArchitecture architecture = AppArchitecture::appleSilicon,
                                bool ownerApproved = false) {
    return GitHubAppInstallRequest(std::move(repository), architecture, AppInstallDestination::userApplications,
                                   ownerApproved);
}

TEST(AppInstallEnumerations, RawValuesAreExact) {
    const std::pair<AppArchitecture, const char*> architectures[] = {
        {AppArchitecture::appleSilicon, "arm64"},
        {AppArchitecture::intel, "x86_64"},
        {AppArchitecture::universal, "universal"},
    };
    for (const auto& [architecture, raw] : architectures) {
        EXPECT_EQ(rawValue(architecture), raw);
        EXPECT_EQ(appArchitectureFromRaw(raw), architecture);
    }
    EXPECT_EQ(rawValue(AppInstallDestination::userApplications), "user-applications");
    EXPECT_EQ(rawValue(InstallPlanState::needsApproval), "needs-approval");
    EXPECT_EQ(rawValue(InstallPlanState::approved), "approved");
    EXPECT_EQ(installPlanStateFromRaw("needs-approval"), InstallPlanState::needsApproval);
    // Near misses in case or punctuation give an empty result; nothing is normalised before the
    // lookup.
    EXPECT_FALSE(appArchitectureFromRaw("Universal"));
    EXPECT_FALSE(appArchitectureFromRaw("ARM64"));
    EXPECT_FALSE(appInstallDestinationFromRaw("User-Applications"));
    EXPECT_FALSE(appInstallDestinationFromRaw("user_applications"));
    EXPECT_FALSE(installPlanStateFromRaw("Approved"));
}

TEST(GitHubAppInstallRequest, AdmitsOnlyRepositoriesOnGitHub) {
    // The path is percent-decoded, split at slashes and stripped of empty pieces, and at least two
    // pieces must remain. Thus "owner%2Fapp" becomes owner and app and passes, while "owner/"
    // leaves one piece and fails. Decoding comes before the dot check, so "%2e%2e" is refused just
    // like "..". The host must equal github.com as a whole, so subdomains and longer names fail,
    // but user information and a port do not count against it.
    const std::pair<const char*, bool> table[] = {
        {"https://github.com/owner/app", true},
        {"https://GitHub.COM/owner/app", true},            // host compared lower-cased
        {"https://github.com//owner//app//", true},        // empty pieces dropped
        {"https://github.com/owner/app/releases/latest", true},
        {"https://github.com/owner/app?tab=readme#top", true},  // query and fragment not examined
        {"https://someone:pw@github.com:8443/owner/app", true},
        {"https://github.com/owner/my%20app", true},
        {"http://github.com/owner/app", false},
        {"HTTPS://github.com/owner/app", false},            // the scheme must be exactly "https"
        {"Https://github.com/owner/app", false},
        {"ssh://github.com/owner/app", false},
        {"https://github.com/owner", false},
        {"https://github.com/owner/", false},
        {"https://github.com/", false},
        {"https://github.com", false},
        {"https://github.com/owner/app/../other", false},
        {"https://github.com/owner/..", false},
        {"https://github.com/owner/app..git", false},       // two dots inside a piece
        {"https://github.com/owner/%2e%2e/other", false},
        {"https://github.com/owner/%2E%2E", false},
        {"https://github.com/owner/app%3Fq", false},        // a question mark inside the path
        {"https://github.com/owner%2Fapp", true},           // decoded into two pieces
        {"https://github.com/owner/app%00", false},
        {"https://api.github.com/owner/app", false},
        {"https://www.github.com/owner/app", false},
        {"https://github.com.evil.example/owner/app", false},
        {"https://gitlab.com/owner/app", false},
        {"https:///github.com/owner/app", false},           // no host
        {"https:/github.com/owner/app", false},
        {"github.com/owner/app", false},                    // no scheme
        {"", false},
    };
    for (const auto& [url, admitted] : table) {
        EXPECT_EQ(isTrustedGitHubRepository(url), admitted) << url;
        if (admitted) {
            EXPECT_EQ(request(url).repository(), url);
        } else {
            EXPECT_THROW(request(url), AppInstallError) << url;
        }
    }
    EXPECT_STREQ(AppInstallError::untrustedRepository().what(),
                 "Only an HTTPS repository hosted on github.com may be inspected.");
}

TEST(AppInstallPlan, FiveFixedStepsAndTheApprovalState) {
    // The architecture's raw value is placed in the second step and the other four are constant
    // text. The tilde is part of that text and is not expanded to a home directory.
    const std::vector<std::string> universalSteps = {
        "Resolve the official latest release", "Select an asset for universal", "Verify checksum or signature",
        "Install into ~/Applications", "Verify bundle identity and version"};
    const AppInstallPlan unapproved(request("https://github.com/o/a", AppArchitecture::universal, false));
    EXPECT_EQ(unapproved.steps(), universalSteps);
    EXPECT_EQ(unapproved.state(), InstallPlanState::needsApproval);
    // Approval changes the state and leaves the steps alone, so both plans are compared with the
    // same list.
    const AppInstallPlan approved(request("https://github.com/o/a", AppArchitecture::universal, true));
    EXPECT_EQ(approved.steps(), universalSteps);
    EXPECT_EQ(approved.state(), InstallPlanState::approved);
    // This reads "x86_64" and not "intel": the step uses the raw value, not the enumerator's name.
    EXPECT_EQ(AppInstallPlan(request("https://github.com/o/a", AppArchitecture::intel)).steps()[1],
              "Select an asset for x86_64");
}

TEST(AppInstallPlan, JsonKeepsStoredStepsAndState) {
    const AppInstallPlan plan(request("https://github.com/o/a", AppArchitecture::appleSilicon, false));
    const Json json = plan.toJson();
    EXPECT_EQ(writeJson(json["request"], {false, false, false}),
              R"({"repository":"https://github.com/o/a","architecture":"arm64","destination":"user-applications",)"
              R"("ownerApproved":false})");
    EXPECT_EQ(json["state"], "needs-approval");
    EXPECT_EQ(AppInstallPlan::fromJson(parseJson(writeJson(json))), plan);

    auto disagreeing = json;
    // The embedded request still has ownerApproved false, from which a newly built plan would get
    // needs-approval. Reading does not recompute, so the stored state and the single stored step
    // are what come back.
    disagreeing["state"] = "approved";
    disagreeing["steps"] = Json::array({"Only step"});
    disagreeing["extra"] = 1;
    const AppInstallPlan read = AppInstallPlan::fromJson(disagreeing);
    EXPECT_EQ(read.state(), InstallPlanState::approved);
    EXPECT_EQ(read.steps(), std::vector<std::string>{"Only step"});
    EXPECT_FALSE(read == plan);

    auto otherHost = json;
    // The address rule applies on reading too. A well-formed address on another host raises
    // AppInstallError, while the empty address in the table below counts as a decoding error.
    otherHost["request"]["repository"] = "https://gitlab.com/o/a";
    EXPECT_THROW(AppInstallPlan::fromJson(otherHost), AppInstallError);

    struct Case {
        const char* name;
        std::vector<std::string> path;
        Json value;  // null: the key is removed
    };
    const std::vector<Case> cases = {
        {"state missing", {"state"}, nullptr},
        {"steps missing", {"steps"}, nullptr},
        {"request missing", {"request"}, nullptr},
        {"repository missing", {"request", "repository"}, nullptr},
        {"ownerApproved null", {"request", "ownerApproved"}, Json::object({{"null", true}})},
        {"ownerApproved text", {"request", "ownerApproved"}, "yes"},
        {"repository empty", {"request", "repository"}, ""},
        {"architecture upper case", {"request", "architecture"}, "UNIVERSAL"},
        {"destination unknown", {"request", "destination"}, "system-applications"},
        {"state unknown", {"state"}, "Approved"},
        {"step not text", {"steps"}, Json::array({1})},
    };
    for (const auto& c : cases) {
        auto edited = json;
        // Walks to the object that holds the last key of the path. For {"request", "repository"}
        // the loop runs once and stops at the request object; for {"state"} it does not run and
        // the parent stays the root. The pointer refers into this case's own copy, so the base
        // document is unchanged. A path needs at least one key, since its last element is used
        // below.
        Json* parent = &edited;
        for (std::size_t i = 0; i + 1 < c.path.size(); ++i) parent = &(*parent)[c.path[i]];
        // The value's type selects the edit. Null removes the key, an object stands for writing an
        // actual null, and anything else is written as given. The object's content is not looked
        // at, so a case that needs a real object as its value would require another marker.
        if (c.value.is_null()) parent->erase(c.path.back());
        else if (c.value.is_object()) (*parent)[c.path.back()] = nullptr;
        else (*parent)[c.path.back()] = c.value;
        EXPECT_THROW(AppInstallPlan::fromJson(edited), JsonDecodeError) << c.name;
    }
}

}  // namespace
}  // namespace harbinode
