#pragma once
// The project folders the owner has shown the app, newest first, in <data folder>/projects.json: one compact
// JSON array of absolute paths ("/" written "\/"), at most 30, rewritten whole and atomically on each change.
// Only folders that still hold a ".git" entry (folder or file) count. Nothing is cached; errors are swallowed:
// an unreadable file reads as empty (and is set aside, its bytes kept, before the next write replaces it, unless it
// is a regular file that could not be read whole: that one is never written over) and a failed write leaves the
// old file.
#include <string>
#include <vector>

namespace harbinode::RememberedProjects {

inline constexpr std::size_t kLimit = 30;

// <dataFolder>/projects.json
std::string filePath(const std::string& dataFolder);

// The remembered folders that are still git checkouts, newest first. Never fails.
std::vector<std::string> list(const std::string& dataFolder);

// Puts `folder` first (trailing "/" dropped), removes an earlier entry of exactly that text, keeps 30.
// The folder itself is not looked at: a non-checkout is written, then left out by the next read.
// The data folder is not created. Never fails.
void remember(const std::string& dataFolder, const std::string& folder);

}  // namespace harbinode::RememberedProjects
