#pragma once
// Installing an app that a GitHub repository publishes: the request, which admits only an
// HTTPS repository on github.com, and the plan of five fixed steps. Nothing here runs a step.
#include "HarbinodePlatform/Values/Json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

enum class AppArchitecture { appleSilicon, intel, universal };
enum class AppInstallDestination { userApplications };
enum class InstallPlanState { needsApproval, approved };

std::string_view rawValue(AppArchitecture architecture);       // "arm64", "x86_64", "universal"
std::string_view rawValue(AppInstallDestination destination);  // "user-applications"
std::string_view rawValue(InstallPlanState state);             // "needs-approval", "approved"
// Exact, case-sensitive matches of the raw values.
std::optional<AppArchitecture> appArchitectureFromRaw(std::string_view raw);
std::optional<AppInstallDestination> appInstallDestinationFromRaw(std::string_view raw);
std::optional<InstallPlanState> installPlanStateFromRaw(std::string_view raw);
Json toJson(AppArchitecture architecture);
Json toJson(AppInstallDestination destination);
Json toJson(InstallPlanState state);
// JsonDecodeError on any other string.
AppArchitecture appArchitectureFromJson(const Json& value);
AppInstallDestination appInstallDestinationFromJson(const Json& value);
InstallPlanState installPlanStateFromJson(const Json& value);

inline constexpr const char* kGitHubWebHost = "github.com";

class AppInstallError : public std::exception {
public:
    enum class Kind { untrustedRepository };

    explicit AppInstallError(Kind kind = Kind::untrustedRepository) noexcept : kind_(kind) {}
    static AppInstallError untrustedRepository() noexcept { return AppInstallError(); }

    Kind kind() const noexcept { return kind_; }
    // "Only an HTTPS repository hosted on github.com may be inspected."
    const char* what() const noexcept override;
    std::string description() const { return what(); }

    bool operator==(const AppInstallError&) const noexcept { return true; }

private:
    Kind kind_;
};

// The repository rule, first failure refusing: the scheme is exactly "https" as written; the
// host, lower-cased, is github.com itself; the percent-decoded path has at least two non-empty
// pieces and holds neither ".." nor "?". Port, user, query and fragment are not examined.
bool isTrustedGitHubRepository(std::string_view url);

class GitHubAppInstallRequest {
public:
    // Throws AppInstallError when the repository breaks the rule; stores the URL text as given.
    GitHubAppInstallRequest(std::string repository, AppArchitecture architecture, AppInstallDestination destination,
                            bool ownerApproved);

    const std::string& repository() const { return repository_; }
    AppArchitecture architecture() const { return architecture_; }
    AppInstallDestination destination() const { return destination_; }
    bool ownerApproved() const { return ownerApproved_; }

    Json toJson() const;  // "repository", "architecture", "destination", "ownerApproved"
    // JsonDecodeError for a missing key, a wrong type, an empty URL or an unknown raw value;
    // AppInstallError when the repository breaks the rule, exactly as construction.
    static GitHubAppInstallRequest fromJson(const Json& json);

    bool operator==(const GitHubAppInstallRequest&) const = default;

private:
    std::string repository_;
    AppArchitecture architecture_;
    AppInstallDestination destination_;
    bool ownerApproved_;
};

class AppInstallPlan {
public:
    // Five fixed steps; approved exactly when the request was.
    explicit AppInstallPlan(GitHubAppInstallRequest request);

    const GitHubAppInstallRequest& request() const { return request_; }
    const std::vector<std::string>& steps() const { return steps_; }
    InstallPlanState state() const { return state_; }

    Json toJson() const;  // "request", "steps", "state"
    // Steps and state are read as stored, not derived again from the request.
    static AppInstallPlan fromJson(const Json& json);

    bool operator==(const AppInstallPlan& other) const;

private:
    struct AsRead {};
    AppInstallPlan(AsRead, GitHubAppInstallRequest request, std::vector<std::string> steps, InstallPlanState state)
        : request_(std::move(request)), steps_(std::move(steps)), state_(state) {}
    GitHubAppInstallRequest request_;
    std::vector<std::string> steps_;
    InstallPlanState state_;
};

}  // namespace harbinode
