/*
 * Gives each terminal surface one fixed text and uses that text for JSON in both directions, then
 * builds the shell line that attaches a tmux session. Reading a surface searches the list of all
 * surfaces for a matching text, so writing and reading share a single table. The preference record
 * builds on those conversions, while the attachment command is independent of the chosen surface.
 */
#include "HarbinodeCore/Worker/TerminalSurface.hpp"

#include "HarbinodeCore/Tmux/ToolLaunchPlan.hpp"

namespace harbinode {

const std::vector<TerminalSurface>& allTerminalSurfaces() {
    // Built once on first use and kept for the life of the program, so the returned reference
    // stays valid. A surface left out of this list could be written but not read back.
    static const std::vector<TerminalSurface> all = {TerminalSurface::systemTerminal, TerminalSurface::iTerm2,
                                                     TerminalSurface::ghostty, TerminalSurface::embedded};
    return all;
}

std::string_view rawValue(TerminalSurface surface) {
    switch (surface) {
        case TerminalSurface::systemTerminal: return "system-terminal";
        case TerminalSurface::iTerm2: return "iterm2";
        case TerminalSurface::ghostty: return "ghostty";
        case TerminalSurface::embedded: return "embedded";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from an
    // integer.
    return "embedded";
}

std::optional<TerminalSurface> terminalSurfaceFromRaw(std::string_view raw) {
    for (TerminalSurface surface : allTerminalSurfaces()) {
        if (rawValue(surface) == raw) return surface;
    }
    return std::nullopt;
}

Json toJson(TerminalSurface surface) { return Json(std::string(rawValue(surface))); }

TerminalSurface terminalSurfaceFromJson(const Json& value) {
    auto surface = terminalSurfaceFromRaw(stringValue(value, "surface"));
    if (!surface) throw JsonDecodeError("Cannot initialize TerminalSurface from invalid String value");
    return *surface;
}

Json TerminalSurfacePreference::toJson() const {
    Json json = Json::object();
    json["surface"] = harbinode::toJson(surface);
    json["source"] = source;
    return json;
}

TerminalSurfacePreference TerminalSurfacePreference::fromJson(const Json& value) {
    requireObject(value, "TerminalSurfacePreference");
    // Braces evaluate from left to right, so a bad surface is reported before a bad source.
    return {terminalSurfaceFromJson(requireKey(value, "surface")), requireString(value, "source")};
}

namespace {

// The folder a file URL of the path names once its last component is removed; "/" for a file
// directly under the root.
std::string folderOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    // A bare name has no folder part: "tmux" gives ".", while "/opt/bin/tmux" gives "/opt/bin".
    if (slash == std::string::npos) return ".";
    path.erase(slash);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Erasing from the slash of "/tmux" leaves nothing, which stands for the root.
    return path.empty() ? "/" : path;
}

}  // namespace

TerminalAttachmentCommand::TerminalAttachmentCommand(const std::string& tmuxExecutable, const TmuxPane& pane) {
    // The tmux folder comes first in the search path, ahead of the system folders.
    ToolLaunchPlan plan("tmux", tmuxExecutable, {folderOf(tmuxExecutable), "/usr/bin", "/bin"},
                        {"attach-session", "-t", pane.session().value()}, AccessLevel::execute);
    // With exec the shell is replaced by the command instead of waiting behind it as a parent.
    shellCommand_ = "exec " + plan.renderedCommand();
}

}  // namespace harbinode
