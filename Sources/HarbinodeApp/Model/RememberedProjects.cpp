#include "HarbinodeApp/Model/RememberedProjects.hpp"

#include "HarbinodePlatform/System/FileStore.hpp"
#include "HarbinodePlatform/System/SafeFile.hpp"
#include "HarbinodePlatform/Values/Json.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

namespace harbinode::RememberedProjects {

namespace {

// What is at the file's name when its entries cannot be had.
enum class ProjectsFileUnread {
    nothing,     // no file, or its entries were read
    setAside,    // not a file, or not an array of text: set aside before the next write
    leftAsItIs,  // a regular file that could not be read whole: never written over
};

// Every entry as written, or absent when the file is missing, unreadable or not an array of text.
std::optional<std::vector<std::string>> readEntries(const std::string& dataFolder,
                                                    ProjectsFileUnread* unread = nullptr) {
    const SafeFileRead contents = readSafeFile(filePath(dataFolder), kStoredFileRule);
    if (unread) {
        *unread = contents.status == SafeFileRead::Status::missing ? ProjectsFileUnread::nothing
                  : contents.status == SafeFileRead::Status::read ||
                          contents.refusal == SafeFileRead::Refusal::notAFile
                      ? ProjectsFileUnread::setAside
                      : ProjectsFileUnread::leftAsItIs;
    }
    if (contents.status != SafeFileRead::Status::read) return std::nullopt;
    try {
        const Json json = parseJson(contents.contents);
        if (!json.is_array()) return std::nullopt;
        std::vector<std::string> entries;
        for (const Json& item : json) {
            if (!item.is_string()) return std::nullopt;
            entries.push_back(item.get<std::string>());
        }
        if (unread) *unread = ProjectsFileUnread::nothing;
        return entries;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isCheckout(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return false;
    std::error_code error;
    // A link named .git counts as an entry too, as any entry of that name does.
    return std::filesystem::symlink_status(std::filesystem::path(folder) / ".git", error).type() !=
               std::filesystem::file_type::not_found &&
           !error;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string filePath(const std::string& dataFolder) { return dataFolder + "/projects.json"; }

std::vector<std::string> list(const std::string& dataFolder) {
    std::vector<std::string> folders;
    for (auto& entry : readEntries(dataFolder).value_or(std::vector<std::string>{}))
        if (isCheckout(entry)) folders.push_back(std::move(entry));
    return folders;
}

void remember(const std::string& dataFolder, const std::string& folder) {
    const std::string path = withoutTrailingSlash(folder);
    ProjectsFileUnread unread = ProjectsFileUnread::nothing;
    readEntries(dataFolder, &unread);
    // The new list replaces the file, so one that does not read is set aside first, its bytes kept; one that
    // could not be read whole may hold them yet, and stays.
    if (unread == ProjectsFileUnread::leftAsItIs) return;
    try {
        if (unread == ProjectsFileUnread::setAside) moveAsideUnreadable(filePath(dataFolder));
    } catch (const FileError&) {
        return;
    }
    std::vector<std::string> folders = list(dataFolder);
    folders.erase(std::remove(folders.begin(), folders.end(), path), folders.end());
    folders.insert(folders.begin(), path);
    if (folders.size() > kLimit) folders.resize(kLimit);

    Json array = Json::array();
    for (const auto& entry : folders) array.push_back(entry);
    try {
        AtomicWriteOptions options;
        options.createParentFolders = false;
        writeFileAtomically(filePath(dataFolder), writeJson(array, JsonWriteOptions{false, false, true}), options);
    } catch (const std::exception&) {
        // The old file stays; the owner is not bothered.
    }
}

}  // namespace harbinode::RememberedProjects
