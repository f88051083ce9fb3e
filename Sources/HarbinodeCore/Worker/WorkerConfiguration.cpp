/*
 * Reads two settings of the agent and returns each only if it passes its checks. Both lookups
 * share one file reader, which turns a file error into an absent value, so a caller cannot tell a
 * missing file from a rejected one. The identity may come from the environment instead, in which
 * case the file is not opened.
 */
#include "HarbinodeCore/Worker/WorkerConfiguration.hpp"

#include "HarbinodePlatform/System/ExecutableFiles.hpp"
#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/AsciiCharacterSet.hpp"
#include "HarbinodePlatform/Values/TextRules.hpp"

namespace harbinode {

namespace {

constexpr AsciiCharacterSet kLetterOrDigit("A-Za-z0-9");
constexpr AsciiCharacterSet kNameCharacters("A-Za-z0-9._-");

// Absent when the file is missing, unreadable, not a regular file (a FIFO would hold the agent, a link could
// point at a device), longer than a setting can be, or not UTF-8.
std::optional<std::string> readText(const std::string& path) {
    try {
        auto text = readSafeFileIfExists(path, kWorkerSettingRule);
        // Text that the repair would alter was not valid UTF-8, so it is refused rather than used
        // in altered form.
        if (!text || repairUtf8(*text) != *text) return std::nullopt;
        return text;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> WorkerRuntimeIdentity::load(const std::optional<std::string>& environmentValue,
                                                       const std::string& filePath) {
    std::string candidate;
    if (environmentValue) {
        candidate = *environmentValue;
    } else {
        auto text = readText(filePath);
        if (!text) return std::nullopt;
        candidate = trimWhitespaceAndNewlines(*text);
    }
    // The limit counts the characters after the first, so 64 in total are allowed. A line end is
    // dropped from file text, but makes an environment value fail.
    if (!isAsciiName(candidate, kLetterOrDigit, kNameCharacters, 63)) return std::nullopt;
    return candidate;
}

std::optional<std::string> WorkerToolConfiguration::executableURL(const std::string& filePath,
                                                                  std::string_view expectedName) {
    auto text = readText(filePath);
    if (!text) return std::nullopt;
    std::string path = trimWhitespaceAndNewlines(*text);
    if (path.empty() || path.front() != '/') return std::nullopt;
    // The view is shortened only for the name check: "/opt/bin/tmux/" compares as "tmux", while
    // path keeps its spelling. For "/" alone the name is empty.
    std::string_view lastComponent(path);
    while (lastComponent.size() > 1 && lastComponent.back() == '/') lastComponent.remove_suffix(1);
    lastComponent = lastComponent.substr(lastComponent.find_last_of('/') + 1);
    if (lastComponent != expectedName) return std::nullopt;
    // This holds for the moment of the call; the file can change before it is run.
    if (!isExecutableFile(path)) return std::nullopt;
    return path;
}

}  // namespace harbinode
