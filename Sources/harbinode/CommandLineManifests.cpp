#include "harbinode/CommandLineManifests.hpp"

#include "HarbinodeCore/Fleet/HandoffReceipt.hpp"
#include "HarbinodeCore/Fleet/ManifestCollector.hpp"
#include "HarbinodeCore/Records/JSONFile.hpp"
#include "HarbinodePlatform/System/Clock.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

ManifestCollector collector(const CommandLine& line) {
    return ManifestCollector(line.processes(), ToolCatalog::entries(), line.services().ssh,
                             [&clock = line.clock()] { return clock.now(); });
}

// Paths are used as typed; the folder must exist already.
void writeManifest(const MachineManifest& manifest, const std::string& path) {
    JSONFile::writeDocument(manifest.toJson(DateForm::iso8601), path);
}

MachineManifest readManifest(const std::string& path) {
    return MachineManifest::fromJson(JSONFile::readDocument(path), DateForm::iso8601);
}

// Tool names come from manifest files, which may come from another machine.
std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += visibleControlCharacters(name);
    }
    return joined;
}

}  // namespace

void runExport(CommandLine& line) {
    // Collected before --output is read: a missing option still costs one collection.
    const MachineManifest manifest = collector(line).local();
    writeManifest(manifest, line.value("--output"));
}

void runValidate(CommandLine& line) {
    const MachineManifest manifest = collector(line).remote(line.value("--host"));
    writeManifest(manifest, line.value("--output"));
}

void runReceipt(CommandLine& line) {
    const MachineManifest source = readManifest(line.value("--source"));
    const MachineManifest target = readManifest(line.value("--target"));
    const HandoffReceipt receipt(source, target, line.clock().now());
    JSONFile::writeDocument(receipt.toJson(DateForm::iso8601), line.value("--output"));
    // Blocked is a result, not an error.
    line.out() << (receipt.ready() ? "ready" : "blocked") << '\n';
    if (!receipt.missingTools.empty()) line.out() << "missing: " << joinedNames(receipt.missingTools) << '\n';
    if (!receipt.mismatchedTools.empty()) {
        line.out() << "version mismatch: " << joinedNames(receipt.mismatchedTools) << '\n';
    }
}

}  // namespace harbinode
