/*
 * Carries JSON between values and files, with size limits on the way out and recovery on the way
 * in. A write encodes the value, checks its length and hands it to the atomic writer. A stored
 * read goes from raw text to parsed value, and each step that fails leaves a problem record
 * instead of throwing. That record's set-aside path links the two directions: when it is absent,
 * the check before a save refuses to replace the file.
 */
#include "HarbinodeCore/Records/JSONFile.hpp"

#include <sys/stat.h>

namespace harbinode {

namespace {

// "1 GiB", "64 MiB", or the bytes.
std::string describeBound(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    constexpr std::size_t kGiB = std::size_t(1) << 30;
    // Only exact multiples use the larger unit: 1.5 GiB is shown as 1536 MiB, and 1 MiB plus one
    // byte as 1048577 bytes.
    if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

StoredFileTooLarge::StoredFileTooLarge(const std::string& path, std::size_t limit)
    : FileError("Saving this would make " + path + " larger than " + describeBound(limit) +
                ", the most it may hold, so nothing was saved; the file is as it was.") {}

void JSONFile::write(const Json& value, const std::string& path, const JSONFileOptions& options) {
    writeText(writeJson(value, options.json), path, options);
}

void JSONFile::writeText(const std::string& text, const std::string& path, const JSONFileOptions& options) {
    // Measured on the encoded text before any folder or file is touched; a text exactly as long as
    // the limit passes.
    if (text.size() > options.limit) throw StoredFileTooLarge(path, options.limit);
    AtomicWriteOptions write;
    write.createParentFolders = options.createFolders;
    write.folderMode = options.folderMode;
    write.fileMode = options.fileMode;
    writeFileAtomically(path, text, write);
}

StoredFileProblem JSONFile::setAside(const std::string& path, std::string reason) {
    // Starts without a path, so a rename that throws leaves it absent, which
    // requireNothingLeftUnread takes as a file still in place.
    StoredFileProblem problem{std::move(reason), std::nullopt};
    try {
        problem.setAsidePath = moveAsideUnreadable(path);
    } catch (const FileError& error) {
        // Left where it is; the store then writes nothing in its place.
        problem.reason += "; it could not be set aside: " + std::string(error.what());
    }
    return problem;
}

void JSONFile::requireNothingLeftUnread(const std::string& path, const std::optional<StoredFileProblem>& problem) {
    if (!problem || problem->setAsidePath) return;
    struct stat info {};
    // lstat looks at the entry itself, so a link whose target is gone still counts as being there
    // and blocks the save.
    if (::lstat(path.c_str(), &info) != 0) return;
    throw FileError(problem->reason + ". It was left as it is, so nothing is saved in its place until it is moved.");
}

Json JSONFile::readDocument(const std::string& path) {
    std::optional<std::string> bytes = readSafeFileIfExists(path, kNamedDocumentRule);
    if (!bytes) throw FileError("Could not open " + path + ": No such file or directory");
    return parseJson(*bytes);
}

JSONFileText JSONFile::readText(const std::string& path, const SafeFileRule& rule) {
    JSONFileText result;
    SafeFileRead bytes = readSafeFile(path, rule);
    // Text and problem both stay absent, which is how a caller tells a missing file from one that
    // failed to load.
    if (bytes.status == SafeFileRead::Status::missing) return result;
    if (bytes.status == SafeFileRead::Status::unreadable) {
        if (bytes.refusal == SafeFileRead::Refusal::notAFile) {
            // Renamed, never opened: a FIFO or a link keeps whatever it is.
            result.problem = setAside(path, std::move(bytes.problem));
        } else {
            // A regular file that may well hold the owner's data: reported, never renamed or replaced.
            result.problem = StoredFileProblem{std::move(bytes.problem), std::nullopt};
        }
        return result;
    }
    result.text = std::move(bytes.contents);
    return result;
}

JSONFileLoad JSONFile::read(const std::string& path, const SafeFileRule& rule) {
    JSONFileLoad result;
    JSONFileText file = readText(path, rule);
    result.problem = std::move(file.problem);
    if (!file.text) return result;
    try {
        // If parsing throws, the assignment never happens and the value stays absent beside the
        // problem set below.
        result.value = parseJson(*file.text);
    } catch (const JsonDecodeError& error) {
        result.problem = setAside(path, path + ": " + error.what());
    } catch (const nlohmann::json::exception& error) {
        result.problem = setAside(path, path + ": The data is not valid JSON: " + error.what());
    }
    return result;
}

}  // namespace harbinode
