/*
 * Works out which tmux grants and upload right a worker has, from the names in a settings file.
 * Loading splits the text into names and leaves their meaning to fromNames, so a file and a list
 * given in code follow the same rules.
 */
#include "HarbinodeCore/Worker/AllowedCapabilities.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

#include <optional>

namespace harbinode {

AllowedCapabilities AllowedCapabilities::builtIn() {
    return AllowedCapabilities{CapabilityPermissionEvaluator::shippedGrants(), true};
}

AllowedCapabilities AllowedCapabilities::fromNames(const std::vector<std::string>& names) {
    std::optional<AccessLevel> tmuxAccess;
    bool snapshotUpload = false;
    for (const auto& name : names) {
        if (name == kSwiftBuildTestCapability) {
            tmuxAccess = AccessLevel::execute;
            snapshotUpload = true;
        } else if (name == kObservePanesCapability && !tmuxAccess) {
            // The test for an unset level keeps a lower name from replacing execute, so the order
            // of the names and repeated names make no difference.
            tmuxAccess = AccessLevel::read;
        }
    }
    AllowedCapabilities allowed{{}, snapshotUpload};
    // One grant: the first grant that matches decides, so a lower one in front would refuse what a higher
    // one allows.
    if (tmuxAccess) allowed.grants.push_back(CapabilityGrant{"tmux", *tmuxAccess, ResourceScope::tmux("*"), true});
    return allowed;
}

AllowedCapabilities AllowedCapabilities::load(const std::string& path) {
    std::optional<std::string> text;
    try {
        text = readSafeFileIfExists(path, kWorkerSettingRule);
    } catch (const FileError&) {
        // Fails closed: an unreadable file must not fall through to the wider built-in grant
        // below.
        return fromNames({});
    }
    if (!text) return builtIn();
    std::vector<std::string> names;
    std::size_t start = 0;
    // Using <= lets the text after the last newline through as a line of its own. For "a\n" the
    // second pass has start 2 and size 2, finds an empty name and skips it. An empty file thus
    // gives no names and grants nothing, unlike a missing one.
    while (start <= text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string name = trimWhitespaceAndNewlines(std::string_view(*text).substr(start, end - start));
        if (!name.empty()) names.push_back(std::move(name));
        start = end + 1;
    }
    return fromNames(names);
}

}  // namespace harbinode
