#pragma once
// What a paired worker's owner allowed, as the agent enforces it. Pairing writes the allowed capability names
// to ~/.harbinode/allowed-capabilities, one per line; a worker set up by hand has no such file and keeps the
// built-in grant.
#include "HarbinodeCore/Capabilities/CapabilityPermissions.hpp"

#include <string>
#include <vector>

namespace harbinode {

// The capability names a coordinator offers at pairing.
inline constexpr const char* kSwiftBuildTestCapability = "swift-build-test";
inline constexpr const char* kObservePanesCapability = "observe-panes";

struct AllowedCapabilities {
    std::vector<CapabilityGrant> grants;  // the tmux executor's grants
    bool snapshotUpload = false;          // may a source snapshot be received
    // The load report is always answered.

    // Without the file: "tmux" up to execute on every session, owner approval required, and snapshot upload.
    static AllowedCapabilities builtIn();
    // "swift-build-test": the built-in grant and snapshot upload. "observe-panes": "tmux" up to read on every
    // session, owner approval required. Both: the higher tmux grant. Unknown names (compared with case) grant
    // nothing, so an empty list grants nothing.
    static AllowedCapabilities fromNames(const std::vector<std::string>& names);
    // The file's lines, each trimmed, empty lines skipped. A missing file is the built-in grant; one that
    // exists but cannot be read as a regular file grants nothing.
    static AllowedCapabilities load(const std::string& path);
};

}  // namespace harbinode
