/*
 * Pairs two lists of application snapshots by bundle identifier and labels each pair with how the
 * two sides differ. The compare function indexes both lists, walks the union of their identifiers
 * and builds one comparison for each, whose public constructor works out the delta through
 * deltaOf. Decoding from JSON takes the private constructor instead, which keeps the delta that
 * was written. Snapshot texts are matched through canonicallyEqual or their nfc form, so two
 * spellings that differ only in Unicode composition count as one.
 */
#include "HarbinodeCore/Records/VersionDiff.hpp"

#include "HarbinodePlatform/Values/RawValues.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <algorithm>
#include <map>

namespace harbinode {

namespace {

// Two absent values are equal, while an absent one differs from a present one even if that one is
// empty text. Once the presence flags agree, testing a alone is enough to dereference both.
bool sameOptionalCanonicalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || canonicallyEqual(*a, *b);
}

bool sameOptionalSnapshot(const std::optional<AppVersionSnapshot>& a, const std::optional<AppVersionSnapshot>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

// A key that yields no value gives an absent side. A value that is there has to decode as a whole
// snapshot, since a failure in fromJson is not caught here.
std::optional<AppVersionSnapshot> optionalSnapshot(const Json& json, std::string_view key, DateForm dates) {
    const Json* value = optionalValue(json, key);
    if (!value) return std::nullopt;
    return AppVersionSnapshot::fromJson(*value, dates);
}

}  // namespace

AppVersionSnapshot::AppVersionSnapshot(std::string bundleID, std::string name, std::string version,
                                       std::optional<std::string> build, std::string host, Timestamp observedAt)
    : id_(std::move(bundleID)),
      name_(std::move(name)),
      version_(std::move(version)),
      build_(std::move(build)),
      host_(std::move(host)),
      observedAt_(observedAt) {}

Json AppVersionSnapshot::toJson(DateForm dates) const {
    Json object = Json::object();
    object["id"] = id_;
    object["name"] = name_;
    object["version"] = version_;
    if (build_) object["build"] = *build_;
    object["host"] = host_;
    // The object does not record which date form was used, so whoever reads it back has to know
    // the form and pass it to fromJson.
    object["observedAt"] = encodeDate(observedAt_, dates);
    return object;
}

AppVersionSnapshot AppVersionSnapshot::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "AppVersionSnapshot");
    return AppVersionSnapshot(requireString(json, "id"), requireString(json, "name"), requireString(json, "version"),
                              optionalString(json, "build"), requireString(json, "host"),
                              requireDate(json, "observedAt", dates));
}

// Host and observation time count too, so two sightings of the same version at different moments
// are unequal. To ask only whether version and build agree, use AppVersionComparison::deltaOf.
bool AppVersionSnapshot::operator==(const AppVersionSnapshot& other) const {
    return canonicallyEqual(id_, other.id_) && canonicallyEqual(name_, other.name_) &&
           canonicallyEqual(version_, other.version_) && sameOptionalCanonicalText(build_, other.build_) &&
           canonicallyEqual(host_, other.host_) && observedAt_ == other.observedAt_;
}

std::string_view rawValue(VersionDelta delta) {
    switch (delta) {
    case VersionDelta::same: return "same";
    case VersionDelta::changed: return "changed";
    case VersionDelta::missingOnTarget: return "missing-on-target";
    case VersionDelta::missingOnSource: return "missing-on-source";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, which lets
    // a compiler warn when an enumerator is added without a text.
    return "same";
}

std::optional<VersionDelta> versionDeltaFromRaw(std::string_view raw) {
    // Searches through rawValue so that the spellings stay in one place. A new enumerator must be
    // added to this list as well, or its text would be written but not read back.
    for (auto delta : {VersionDelta::same, VersionDelta::changed, VersionDelta::missingOnTarget,
                       VersionDelta::missingOnSource}) {
        if (rawValue(delta) == raw) return delta;
    }
    return std::nullopt;
}

AppVersionComparison::AppVersionComparison(std::string id, std::string name, std::optional<AppVersionSnapshot> source,
                                           std::optional<AppVersionSnapshot> target)
    : id_(std::move(id)), name_(std::move(name)), source_(std::move(source)), target_(std::move(target)) {
    // Reads the members, not the parameters, because the parameters were moved from in the
    // initializer list.
    delta_ = deltaOf(source_, target_);
}

AppVersionComparison::AppVersionComparison(std::string id, std::string name, std::optional<AppVersionSnapshot> source,
                                           std::optional<AppVersionSnapshot> target, VersionDelta delta)
    : id_(std::move(id)),
      name_(std::move(name)),
      source_(std::move(source)),
      target_(std::move(target)),
      delta_(delta) {}

VersionDelta AppVersionComparison::deltaOf(const std::optional<AppVersionSnapshot>& source,
                                           const std::optional<AppVersionSnapshot>& target) {
    // With both sides absent this test wins and the answer is missingOnSource.
    if (!source) return VersionDelta::missingOnSource;
    if (!target) return VersionDelta::missingOnTarget;
    if (!canonicallyEqual(source->version(), target->version())) return VersionDelta::changed;
    // A build known on one side only is a change: version 2.1 with build 40 against version 2.1
    // without a build gives changed. Name, host and observation time play no part.
    if (!sameOptionalCanonicalText(source->build(), target->build())) return VersionDelta::changed;
    return VersionDelta::same;
}

Json AppVersionComparison::toJson(DateForm dates) const {
    Json object = Json::object();
    object["id"] = id_;
    object["name"] = name_;
    if (source_) object["source"] = source_->toJson(dates);
    if (target_) object["target"] = target_->toJson(dates);
    object["delta"] = std::string(rawValue(delta_));
    return object;
}

AppVersionComparison AppVersionComparison::fromJson(const Json& json, DateForm dates) {
    requireObject(json, "AppVersionComparison");
    const auto delta = requireRawValue(json, "delta", "VersionDelta", versionDeltaFromRaw);
    return AppVersionComparison(requireString(json, "id"), requireString(json, "name"),
                                optionalSnapshot(json, "source", dates), optionalSnapshot(json, "target", dates),
                                delta);
}

// The delta is compared as well as the sides, because a decoded comparison may carry one that
// deltaOf would not give for them.
bool AppVersionComparison::operator==(const AppVersionComparison& other) const {
    return canonicallyEqual(id_, other.id_) && canonicallyEqual(name_, other.name_) &&
           sameOptionalSnapshot(source_, other.source_) && sameOptionalSnapshot(target_, other.target_) &&
           delta_ == other.delta_;
}

std::vector<AppVersionComparison> VersionDiff::compare(const std::vector<AppVersionSnapshot>& source,
                                                       const std::vector<AppVersionSnapshot>& target) {
    // Indexed by the canonical form, so canonically equal bundle identifiers meet.
    std::map<std::string, const AppVersionSnapshot*> sourceByID;
    std::map<std::string, const AppVersionSnapshot*> targetByID;
    // The maps hold addresses into the caller's lists, so no snapshot is copied until a comparison
    // is built. The lists must stay unchanged while this runs.
    for (const auto& snapshot : source) sourceByID[nfc(snapshot.id())] = &snapshot;
    for (const auto& snapshot : target) targetByID[nfc(snapshot.id())] = &snapshot;

    // Serves as a sorted set; the bool is not read. Source ids a and b with target ids b and c
    // give a, b, c: a is missing on the target, c on the source, and b is judged by version and
    // build.
    std::map<std::string, bool> identifiers;
    for (const auto& [key, _] : sourceByID) identifiers[key] = true;
    for (const auto& [key, _] : targetByID) identifiers[key] = true;

    std::vector<AppVersionComparison> comparisons;
    comparisons.reserve(identifiers.size());
    for (const auto& [key, _] : identifiers) {
        auto s = sourceByID.find(key);
        auto t = targetByID.find(key);
        const AppVersionSnapshot* sourceSnapshot = s == sourceByID.end() ? nullptr : s->second;
        const AppVersionSnapshot* targetSnapshot = t == targetByID.end() ? nullptr : t->second;
        // Every key came from at least one of the maps, so the target is present whenever the
        // source is not. When both are present, the source's spelling of id and name is the one
        // shown.
        const AppVersionSnapshot& named = sourceSnapshot ? *sourceSnapshot : *targetSnapshot;
        comparisons.emplace_back(named.id(), named.name(),
                                 sourceSnapshot ? std::optional(*sourceSnapshot) : std::nullopt,
                                 targetSnapshot ? std::optional(*targetSnapshot) : std::nullopt);
    }
    // Stable, so applications with equal names keep the identifier order they got from the map
    // instead of an arbitrary one.
    std::stable_sort(comparisons.begin(), comparisons.end(),
                     [](const AppVersionComparison& a, const AppVersionComparison& b) {
                         return canonicalLess(a.name(), b.name());
                     });
    return comparisons;
}

}  // namespace harbinode
