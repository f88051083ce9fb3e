#pragma once
// Compares the application versions seen on a source Mac with those seen on a target Mac.
// Texts compare under canonical equivalence; versions are never compared as numbers (1.0 is not 1.0.0).
#include "HarbinodePlatform/Values/Dates.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harbinode {

// Which version and build of one application a host showed at a moment. Nothing is validated.
class AppVersionSnapshot {
public:
    AppVersionSnapshot(std::string bundleID, std::string name, std::string version, std::optional<std::string> build,
                       std::string host, Timestamp observedAt);

    const std::string& id() const { return id_; }  // the bundle identifier
    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    const std::optional<std::string>& build() const { return build_; }
    const std::string& host() const { return host_; }
    Timestamp observedAt() const { return observedAt_; }

    Json toJson(DateForm dates) const;  // "build" left out when absent
    static AppVersionSnapshot fromJson(const Json& json, DateForm dates);

    bool operator==(const AppVersionSnapshot& other) const;

private:
    std::string id_;
    std::string name_;
    std::string version_;
    std::optional<std::string> build_;
    std::string host_;
    Timestamp observedAt_;
};

enum class VersionDelta { same, changed, missingOnTarget, missingOnSource };

// "same", "changed", "missing-on-target", "missing-on-source".
std::string_view rawValue(VersionDelta delta);
std::optional<VersionDelta> versionDeltaFromRaw(std::string_view raw);  // exact; absent otherwise

// One application on both sides; the delta is computed at construction.
class AppVersionComparison {
public:
    AppVersionComparison(std::string id, std::string name, std::optional<AppVersionSnapshot> source,
                         std::optional<AppVersionSnapshot> target);

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::optional<AppVersionSnapshot>& source() const { return source_; }
    const std::optional<AppVersionSnapshot>& target() const { return target_; }
    VersionDelta delta() const { return delta_; }

    // The delta from the two sides: source absent first, then target absent, then version, then build.
    static VersionDelta deltaOf(const std::optional<AppVersionSnapshot>& source,
                                const std::optional<AppVersionSnapshot>& target);

    Json toJson(DateForm dates) const;  // absent sides left out
    // Takes "delta" as written, even when it does not match the sides; an unknown delta fails.
    static AppVersionComparison fromJson(const Json& json, DateForm dates);

    bool operator==(const AppVersionComparison& other) const;

private:
    AppVersionComparison(std::string id, std::string name, std::optional<AppVersionSnapshot> source,
                         std::optional<AppVersionSnapshot> target, VersionDelta delta);
    std::string id_;
    std::string name_;
    std::optional<AppVersionSnapshot> source_;
    std::optional<AppVersionSnapshot> target_;
    VersionDelta delta_;
};

namespace VersionDiff {

// One comparison per bundle identifier found on either side, sorted by name (code points of the
// canonical form, upper case before lower case). Each list holds at most one snapshot per id;
// should one hold more, the last of them is used.
std::vector<AppVersionComparison> compare(const std::vector<AppVersionSnapshot>& source,
                                          const std::vector<AppVersionSnapshot>& target);

}  // namespace VersionDiff

}  // namespace harbinode
