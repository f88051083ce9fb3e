/*
 * Turns a request to install an app into a plan of steps, and carries both to and from JSON. The
 * request's constructor applies the repository rule and throws when it fails, so a request read
 * from JSON meets the same check as one built in code before any plan holds it. A new plan derives
 * its steps and state from its request, while a plan read from JSON takes them from the stored
 * object. Writing and reading an enum both go through its rawValue function, which keeps the two
 * directions in step.
 */
#include "HarbinodeCore/Fleet/AppInstallModels.hpp"

#include "HarbinodeCore/Capabilities/RemoteIdentifiers.hpp"
#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"
#include "HarbinodePlatform/Values/URLParser.hpp"

#include <algorithm>

namespace harbinode {

namespace {

// Searched by appArchitectureFromRaw. An enumerator missing from this list would still be written
// by rawValue, but its text would be refused on reading.
constexpr AppArchitecture kAllAppArchitectures[] = {AppArchitecture::appleSilicon, AppArchitecture::intel,
                                                    AppArchitecture::universal};
constexpr InstallPlanState kAllInstallPlanStates[] = {InstallPlanState::needsApproval, InstallPlanState::approved};

}  // namespace

// This spelling goes into the JSON and also into the second step of a new plan, so changing it
// alters both.
std::string_view rawValue(AppArchitecture architecture) {
    switch (architecture) {
    case AppArchitecture::appleSilicon: return "arm64";
    case AppArchitecture::intel: return "x86_64";
    case AppArchitecture::universal: return "universal";
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast.
    return "universal";
}

// The argument is ignored because the enum has a single value. A second destination would need a
// choice here as well as in appInstallDestinationFromRaw, or both would be written with the same
// text.
std::string_view rawValue(AppInstallDestination) { return "user-applications"; }

std::string_view rawValue(InstallPlanState state) {
    return state == InstallPlanState::approved ? "approved" : "needs-approval";
}

std::optional<AppArchitecture> appArchitectureFromRaw(std::string_view raw) {
    for (auto architecture : kAllAppArchitectures) {
        if (rawValue(architecture) == raw) return architecture;
    }
    return std::nullopt;
}

std::optional<AppInstallDestination> appInstallDestinationFromRaw(std::string_view raw) {
    if (raw == rawValue(AppInstallDestination::userApplications)) return AppInstallDestination::userApplications;
    return std::nullopt;
}

std::optional<InstallPlanState> installPlanStateFromRaw(std::string_view raw) {
    for (auto state : kAllInstallPlanStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

Json toJson(AppArchitecture architecture) { return std::string(rawValue(architecture)); }
Json toJson(AppInstallDestination destination) { return std::string(rawValue(destination)); }
Json toJson(InstallPlanState state) { return std::string(rawValue(state)); }

AppArchitecture appArchitectureFromJson(const Json& value) {
    return decodeRawValue(value, "architecture", "AppArchitecture", appArchitectureFromRaw);
}

AppInstallDestination appInstallDestinationFromJson(const Json& value) {
    return decodeRawValue(value, "destination", "AppInstallDestination", appInstallDestinationFromRaw);
}

InstallPlanState installPlanStateFromJson(const Json& value) {
    return decodeRawValue(value, "state", "InstallPlanState", installPlanStateFromRaw);
}

const char* AppInstallError::what() const noexcept {
    // Kept static so that the returned pointer stays valid after the call; a local string would be
    // destroyed on return.
    static const std::string description =
        std::string("Only an HTTPS repository hosted on ") + kGitHubWebHost + " may be inspected.";
    return description.c_str();
}

bool isTrustedGitHubRepository(std::string_view url) {
    const auto parts = parseURL(url);
    if (!parts || parts->scheme != "https") return false;
    // The host must be present before it is read, and the whole host is compared, so a subdomain
    // of the allowed host is refused.
    if (!parts->host || lowercased(*parts->host) != kGitHubWebHost) return false;
    // The path as decoded: "%2e%2e" is "..", and "%3F" a question mark inside the path.
    if (!parts->decodedPath) return false;
    const std::string& path = *parts->decodedPath;
    std::size_t pieces = 0;
    // Counts the non-empty pieces between slashes. For "/owner/repo" the first slash closes an
    // empty piece, "owner" ends at 6 and "repo" at the path's size of 11, giving two; start then
    // becomes 12 and the loop stops. "/owner/" gives one and is refused, while doubled slashes add
    // nothing.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) ++pieces;
        start = end + 1;
    }
    if (pieces < 2) return false;
    // Looks for two dots anywhere, not only as a whole piece, so a name such as "a..b" is refused
    // as well.
    if (path.find("..") != std::string::npos) return false;
    return path.find('?') == std::string::npos;
}

GitHubAppInstallRequest::GitHubAppInstallRequest(std::string repository, AppArchitecture architecture,
                                                 AppInstallDestination destination, bool ownerApproved)
    : repository_(std::move(repository)),
      architecture_(architecture),
      destination_(destination),
      ownerApproved_(ownerApproved) {
    // The check reads the member because the parameter has already been moved from. Throwing here
    // means that no request object comes into being with a repository that breaks the rule.
    if (!isTrustedGitHubRepository(repository_)) throw AppInstallError::untrustedRepository();
}

Json GitHubAppInstallRequest::toJson() const {
    Json object = Json::object();
    object["repository"] = repository_;
    object["architecture"] = harbinode::toJson(architecture_);
    object["destination"] = harbinode::toJson(destination_);
    object["ownerApproved"] = ownerApproved_;
    return object;
}

GitHubAppInstallRequest GitHubAppInstallRequest::fromJson(const Json& json) {
    requireObject(json, "GitHubAppInstallRequest");
    std::string repository = requireString(json, "repository");
    // Tested before construction so that an empty text is reported as a decoding error and not as
    // AppInstallError.
    if (repository.empty()) throw JsonDecodeError("Invalid URL string.");
    const AppArchitecture architecture = appArchitectureFromJson(requireKey(json, "architecture"));
    const AppInstallDestination destination = appInstallDestinationFromJson(requireKey(json, "destination"));
    const bool ownerApproved = requireBool(json, "ownerApproved");
    // Construction comes last, so a missing key or an unknown raw value is reported ahead of a
    // repository that breaks the rule.
    return GitHubAppInstallRequest(std::move(repository), architecture, destination, ownerApproved);
}

// The steps and state read request_, not the parameter, which is already moved from. This relies
// on request_ being declared first in the class, since members are initialised in declaration
// order. An appleSilicon request gives "Select an asset for arm64" as its second step.
AppInstallPlan::AppInstallPlan(GitHubAppInstallRequest request)
    : request_(std::move(request)),
      steps_{"Resolve the official latest release",
             "Select an asset for " + std::string(rawValue(request_.architecture())),
             "Verify checksum or signature", "Install into ~/Applications", "Verify bundle identity and version"},
      state_(request_.ownerApproved() ? InstallPlanState::approved : InstallPlanState::needsApproval) {}

Json AppInstallPlan::toJson() const {
    Json object = Json::object();
    object["request"] = request_.toJson();
    Json steps = Json::array();
    for (const auto& step : steps_) steps.push_back(step);
    object["steps"] = std::move(steps);
    object["state"] = harbinode::toJson(state_);
    return object;
}

AppInstallPlan AppInstallPlan::fromJson(const Json& json) {
    requireObject(json, "AppInstallPlan");
    // The nested request goes through its own constructor, so AppInstallError can come out of
    // reading a plan too.
    GitHubAppInstallRequest request = GitHubAppInstallRequest::fromJson(requireKey(json, "request"));
    std::vector<std::string> steps = requireStringArray(json, "steps");
    const InstallPlanState state = installPlanStateFromJson(requireKey(json, "state"));
    // The AsRead tag picks the private constructor that stores the steps and state it is given;
    // the public one would replace them with derived values.
    return AppInstallPlan(AsRead{}, std::move(request), std::move(steps), state);
}

bool AppInstallPlan::operator==(const AppInstallPlan& other) const {
    // Stored plans may hold any number of steps, so both ends are passed to std::equal: lists of
    // different length compare unequal instead of one being read past its end.
    return request_ == other.request_ && state_ == other.state_ &&
           std::equal(steps_.begin(), steps_.end(), other.steps_.begin(), other.steps_.end(),
                      [](const std::string& a, const std::string& b) { return sameText(a, b); });
}

}  // namespace harbinode
